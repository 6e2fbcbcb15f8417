// Header grinding for veltrix-util: searches a block header's nonce until
// its hash meets the header's own compact target. Workers stride through
// the nonces (worker i of n tries i, i + n, ...) and share only an atomic
// found flag, read once per batch, and the found nonce, which only the
// worker that turns the flag from false to true writes.
#ifndef VELTRIX_GRIND_H
#define VELTRIX_GRIND_H

#include <primitives/block.h>

#include <atomic>
#include <cstdint>
#include <optional>

// Nonces tried per worker between two reads of the found flag.
inline constexpr uint32_t GRIND_BATCH{5000};

// Visits offset, offset + step, ... below the worker's end value in batches,
// and stops at the first nonce for which try_nonce is true, or once found is
// set between batches. Returns the nonce that succeeded, if any.
template <typename TryNonce>
std::optional<uint32_t> GrindNonces(uint32_t offset, uint32_t step, const std::atomic<bool>& found, TryNonce&& try_nonce)
{
    const uint32_t span{UINT32_MAX - step};
    const uint32_t finish{span - span % step + offset};
    const uint64_t batch{uint64_t{GRIND_BATCH} * step};
    uint32_t nonce{offset};
    while (!found.load() && nonce < finish) {
        const uint32_t batch_end{finish - nonce < batch ? finish : uint32_t(nonce + batch)};
        do {
            if (try_nonce(nonce)) return nonce;
            nonce += step;
        } while (nonce != batch_end);
    }
    return std::nullopt;
}

// One worker: returns at once for a target that is zero, negative or
// overflowing; otherwise grinds header's nonce and, when it succeeds first,
// sets found and found_nonce.
void GrindTask(uint32_t bits, CBlockHeader header, uint32_t offset, uint32_t step, std::atomic<bool>& found,
               uint32_t& found_nonce);

// Runs `workers` GrindTask threads over the header and returns the solved
// header, or nullopt when no nonce meets its target.
std::optional<CBlockHeader> GrindHeader(const CBlockHeader& header, uint32_t workers);

#endif // VELTRIX_GRIND_H
