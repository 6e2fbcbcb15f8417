// HeadersSyncState fed random header batches: headers that continue the
// last batch, restart at the chain start, replay the headers sent so far (a
// faithful redownload) or carry random fields. Whatever it does, every
// header it releases was sent, the released headers form one chain from the
// chain start, and FINAL stays final.
#include <headerssync.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <util/time.h>

#include "fuzz.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace {

// Both sets are built on the first call and live until the process ends, so the reference stays
// valid for the sync object.
const CChainParams& Params(bool main)
{
    static const auto regtest{CChainParams::RegTest({})};
    static const auto mainnet{CChainParams::Main()};
    return main ? *mainnet : *regtest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const CChainParams& params{Params(in.Bool())};
    // Drawn separately from the chain choice, so the start's difficulty bits need not suit the
    // consensus rules in use.
    const uint32_t start_bits{in.Bool() ? 0x207fffffU : 0x1d00ffffU};

    CBlockHeader genesis;
    genesis.nTime = 1'000'000;
    genesis.nBits = start_bits;
    const uint256 start_hash{genesis.GetHash()};
    CBlockIndex start;
    // The index stores only a pointer to its hash, so start_hash must outlive start.
    start.phashBlock = &start_hash;
    start.nTime = genesis.nTime;
    start.nBits = genesis.nBits;
    start.nChainWork = GetBlockProof(start);
    // The start time is widened before the offset is added, so a negative offset gives an earlier
    // time, down to 980,000, instead of wrapping.
    SetMockTime(int64_t{genesis.nTime} + in.IntegralInRange<int64_t>(-20000, 20000));

    const HeadersSyncParams sync_params{in.IntegralInRange<size_t>(1, 700), in.IntegralInRange<size_t>(0, 300)};
    // An extra of 0 makes the start's own work already equal to the threshold.
    const arith_uint256 min_work{start.nChainWork + arith_uint256(in.IntegralInRange<uint64_t>(0, 1u << 20))};
    HeadersSyncState sync{0, params.GetConsensus(), sync_params, start, min_work};

    std::vector<CBlockHeader> sent_chain; // the continuous chain sent so far
    std::set<uint256> sent;
    uint256 last_released{start_hash};
    int batches{0};
    // At most 63 batches run per input.
    while (!in.empty() && ++batches < 64) {
        std::vector<CBlockHeader> batch;
        const uint8_t mode{in.IntegralInRange<uint8_t>(0, 3)};
        const size_t count{in.IntegralInRange<size_t>(0, 300)};
        // With 100 headers sent, from 10 and count 5 replay headers 10 to 14; from 100 gives an
        // empty batch.
        if (mode == 2) {
            // Replay part of what was sent, from the chain start.
            const size_t from{in.IntegralInRange<size_t>(0, sent_chain.size())};
            for (size_t i{from}; i < sent_chain.size() && batch.size() < count; ++i) batch.push_back(sent_chain[i]);
        } else {
            uint256 prev{mode == 1 || sent_chain.empty() ? start_hash : sent_chain.back().GetHash()};
            uint32_t bits{mode == 1 || sent_chain.empty() ? start_bits : sent_chain.back().nBits};
            if (mode == 1) sent_chain.clear();
            for (size_t i{0}; i < count; ++i) {
                CBlockHeader h;
                h.nVersion = 4;
                h.hashPrevBlock = (mode == 3 && in.Bool()) ? uint256{} : prev;
                // In modes 0 and 1 sent_chain grows along with i, so times advance by 1200
                // seconds: the first headers of an empty chain get offsets 0, 1200 and 2400. In
                // mode 3 the step is 600.
                h.nTime = genesis.nTime + uint32_t(sent_chain.size() + i) * 600;
                // The new bits carry over to the rest of the batch, until another draw replaces
                // them.
                if (mode == 3 && in.Bool()) bits = in.Integral<uint32_t>();
                h.nBits = bits;
                h.nNonce = in.Integral<uint8_t>();
                prev = h.GetHash();
                batch.push_back(h);
                // Random-field headers stay out of the chain, so later batches neither continue
                // nor replay them; they still count as sent.
                if (mode != 3) sent_chain.push_back(h);
            }
        }
        // Recorded before processing, since the call may release headers from this very batch.
        for (const auto& h : batch) sent.insert(h.GetHash());

        // Read before the call, because the batch that ends the sync may itself succeed and
        // release headers.
        const bool was_final{sync.GetState() == HeadersSyncState::State::FINAL};
        const auto result{sync.ProcessNextHeaders(batch, in.Bool())};
        if (was_final && (result.success || result.request_more || !result.released_headers.empty())) __builtin_trap();
        if (result.request_more && !result.success) __builtin_trap();
        for (const auto& h : result.released_headers) {
            if (!sent.contains(h.GetHash())) __builtin_trap();
            // last_released survives from batch to batch, so the link is checked across calls too.
            if (h.hashPrevBlock != last_released) __builtin_trap();
            last_released = h.GetHash();
        }
        if (sync.GetState() == HeadersSyncState::State::FINAL) {
            if (!sync.NextHeadersRequestLocator().vHave.empty()) __builtin_trap();
        } else {
            // While the sync is running the locator holds exactly two hashes, the chain start
            // being the last.
            const auto locator{sync.NextHeadersRequestLocator()};
            if (locator.vHave.size() != 2 || locator.vHave.back() != start_hash) __builtin_trap();
        }
    }
    // Drops the mocked clock so it does not carry over into the next input of the same process.
    SetMockTime(0);
    return 0;
}
