#include <grind.h>

#include <arith_uint256.h>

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

    const auto solved{GrindNonces(offset, step, found, [&](uint32_t nonce) {
        header.nNonce = nonce;
        return UintToArith256(header.GetHash()) <= target;
    })};
    if (solved && !found.exchange(true)) found_nonce = *solved;
}

std::optional<CBlockHeader> GrindHeader(const CBlockHeader& header, uint32_t workers)
{
    std::atomic<bool> found{false};
    uint32_t found_nonce{0};
    {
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
