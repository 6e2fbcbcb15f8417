/*
 * Splits the nonces of one header over threads and returns the header with a winning nonce filled
 * in. GrindHeader gives thread i the offset i and the thread count as stride, and each thread
 * tests its nonces in GrindTask. With 0 workers no thread starts and the result is nullopt.
 */
#include <grind.h>

#include <arith_uint256.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <span.h>
#include <streams.h>
#include <uint256.h>

#include <cstring>
#include <thread>
#include <vector>

void GrindTask(uint32_t bits, CBlockHeader header, uint32_t offset, uint32_t step, std::atomic<bool>& found,
               uint32_t& found_nonce)
{
    bool negative;
    bool overflow;
    arith_uint256 target;
    target.SetCompact(bits, &negative, &overflow);
    if (target == 0 || negative || overflow) return;

    // The header's hash, double SHA-256 of its 80 bytes, with the first
    // 64 bytes (which the nonce does not touch) hashed once up front.
    DataStream ss;
    ss << header;
    unsigned char tail[16];
    // Header bytes 64 to 79; the nonce is the last four of them, hence tail + 12 below.
    std::memcpy(tail, UCharCast(ss.data()) + 64, sizeof(tail));
    CSHA256 midstate;
    midstate.Write(UCharCast(ss.data()), 64);
    const auto solved{GrindNonces(offset, step, found, [&](uint32_t nonce) {
        WriteLE32(tail + 12, nonce);
        uint256 hash;
        CSHA256{midstate}.Write(tail, sizeof(tail)).Finalize(hash.data());
        CSHA256().Write(hash.data(), hash.size()).Finalize(hash.data());
        return UintToArith256(hash) <= target;
    })};
    if (solved && !found.exchange(true)) found_nonce = *solved;
}

std::optional<CBlockHeader> GrindHeader(const CBlockHeader& header, uint32_t workers)
{
    std::atomic<bool> found{false};
    uint32_t found_nonce{0};
    {
        // The threads join when this block ends, so found_nonce is read only after every worker
        // has stopped and need not be atomic.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (uint32_t i = 0; i < workers; ++i) {
            threads.emplace_back(GrindTask, header.nBits, header, i, workers, std::ref(found), std::ref(found_nonce));
        }
    }
    if (!found) return std::nullopt;
    CBlockHeader solved{header};
    solved.nNonce = found_nonce;
    return solved;
}
