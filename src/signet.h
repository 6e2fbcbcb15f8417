// Signet block solutions. On a signet every block but genesis must carry a
// solution of the network's challenge script: a scriptSig and witness that
// satisfy the challenge as an input satisfies the output it spends. The
// solution rides in the coinbase's witness commitment output, after
// SIGNET_SOLUTION_MARKER, and signs the header fields with a merkle root
// computed without it, so it can be inserted after signing.
//
// Thread-safety: pure functions of their arguments.
#ifndef VELTRIX_SIGNET_H
#define VELTRIX_SIGNET_H

#include <consensus/params.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>

#include <array>
#include <optional>

// The push in the witness commitment script that carries the solution
// begins with these bytes.
inline constexpr std::array<unsigned char, 4> SIGNET_SOLUTION_MARKER{0xec, 0xc7, 0xda, 0xa2};

inline constexpr script_verify_flags SIGNET_SOLUTION_FLAGS =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS;

// True when block is the genesis block or carries a valid solution of
// consensusParams.signet_challenge; false (with one debug line in the
// validation category) otherwise.
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams);

// The two synthetic transactions a solution is checked with: to_spend pays
// to the challenge, with the 72 signed header bytes in its scriptSig; to_sign
// spends it with the block's solution.
class SignetSolutionTxs
{
    SignetSolutionTxs(CMutableTransaction&& to_spend_in, CMutableTransaction&& to_sign_in)
        : to_spend{std::move(to_spend_in)}, to_sign{std::move(to_sign_in)}
    {
    }

public:
    // Nothing when the block has no coinbase or no witness commitment output,
    // or its solution does not parse completely. Never throws on block data.
    static std::optional<SignetSolutionTxs> Create(const CBlock& block, const CScript& challenge);

    const CTransaction to_spend;
    const CTransaction to_sign;
};

#endif // VELTRIX_SIGNET_H
