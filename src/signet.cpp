#include <signet.h>

#include <consensus/merkle.h>
#include <crypto/common.h>
#include <logging.h>
#include <script/interpreter.h>
#include <streams.h>
#include <uint256.h>

#include <algorithm>
#include <exception>
#include <span>
#include <vector>

static_assert(SIGNET_SOLUTION_FLAGS == 0x815);

namespace {

constexpr unsigned char WITNESS_COMMITMENT_HEADER[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;

// Index of the last output of cb that is a witness commitment, or -1.
int FindWitnessCommitmentOutput(const CTransaction& cb)
{
    int index = -1;
    for (size_t i = 0; i < cb.vout.size(); ++i) {
        const CScript& spk = cb.vout[i].scriptPubKey;
        if (spk.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(std::begin(WITNESS_COMMITMENT_HEADER), std::end(WITNESS_COMMITMENT_HEADER), spk.begin())) {
            index = static_cast<int>(i);
        }
    }
    return index;
}

// Takes the solution out of the commitment script: the data after the marker
// in its first push that starts with the marker and is longer than it. The
// script is rebuilt with that push cut to the marker; every push is rewritten
// in its shortest form and a malformed push ends the script. Returns whether
// a solution was found.
bool FetchAndClearCommitmentSection(CScript& witness_commitment, std::vector<unsigned char>& result)
{
    CScript replacement;
    bool found_header = false;
    result.clear();

    OpcodeType opcode;
    CScript::const_iterator pc = witness_commitment.begin();
    std::vector<unsigned char> pushdata;
    while (witness_commitment.GetOp(pc, opcode, pushdata)) {
        if (!pushdata.empty()) {
            if (!found_header && pushdata.size() > SIGNET_SOLUTION_MARKER.size() &&
                std::equal(SIGNET_SOLUTION_MARKER.begin(), SIGNET_SOLUTION_MARKER.end(), pushdata.begin())) {
                result.assign(pushdata.begin() + SIGNET_SOLUTION_MARKER.size(), pushdata.end());
                pushdata.resize(SIGNET_SOLUTION_MARKER.size());
                found_header = true;
            }
            replacement << std::span<const unsigned char>{pushdata};
        } else {
            replacement << opcode;
        }
    }
    if (found_header) witness_commitment = replacement;
    return found_header;
}

uint256 ComputeModifiedMerkleRoot(const CMutableTransaction& cb, const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.resize(block.vtx.size());
    leaves[0] = cb.GetHash().ToUint256();
    for (size_t s = 1; s < block.vtx.size(); ++s) leaves[s] = block.vtx[s]->GetHash().ToUint256();
    return ComputeMerkleRoot(std::move(leaves));
}

} // namespace

std::optional<SignetSolutionTxs> SignetSolutionTxs::Create(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction tx_to_spend;
    tx_to_spend.version = 0;
    tx_to_spend.nLockTime = 0;
    tx_to_spend.vin.emplace_back(COutPoint(), CScript() << OP_0, 0);
    tx_to_spend.vout.emplace_back(0, challenge);

    CMutableTransaction tx_spending;
    tx_spending.version = 0;
    tx_spending.nLockTime = 0;
    tx_spending.vin.emplace_back(COutPoint(), CScript(), 0);
    tx_spending.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction modified_cb(*block.vtx.at(0));

    const int cidx = FindWitnessCommitmentOutput(*block.vtx.at(0));
    if (cidx == -1) return std::nullopt;

    CScript& witness_commitment = modified_cb.vout.at(cidx).scriptPubKey;
    std::vector<unsigned char> signet_solution;
    if (FetchAndClearCommitmentSection(witness_commitment, signet_solution)) {
        // The solution is the whole push: a scriptSig and a witness stack,
        // nothing after them. Any read error means the block is invalid.
        try {
            SpanReader v{std::span<const unsigned char>{signet_solution}};
            v >> tx_spending.vin[0].scriptSig;
            v >> tx_spending.vin[0].scriptWitness.stack;
            if (!v.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Without a solution, scriptSig and witness stay empty: a challenge that
    // needs no signature (OP_TRUE) still passes.
    const uint256 signet_merkle = ComputeModifiedMerkleRoot(modified_cb, block);

    std::vector<unsigned char> block_data(72);
    WriteLE32(block_data.data(), static_cast<uint32_t>(block.nVersion));
    std::copy(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), block_data.begin() + 4);
    std::copy(signet_merkle.begin(), signet_merkle.end(), block_data.begin() + 36);
    WriteLE32(block_data.data() + 68, block.nTime);
    tx_to_spend.vin[0].scriptSig << std::span<const unsigned char>{block_data};

    tx_spending.vin[0].prevout = COutPoint(tx_to_spend.GetHash(), 0);

    return SignetSolutionTxs{std::move(tx_to_spend), std::move(tx_spending)};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams)
{
    if (block.GetHash() == consensusParams.hashGenesisBlock) {
        // The genesis block carries no solution.
        return true;
    }

    const CScript challenge(consensusParams.signet_challenge.begin(), consensusParams.signet_challenge.end());
    const std::optional<SignetSolutionTxs> signet_txs = SignetSolutionTxs::Create(block, challenge);
    if (!signet_txs) {
        LogDebug(VeltrixLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CScript& scriptSig = signet_txs->to_sign.vin[0].scriptSig;
    const CScriptWitness& witness = signet_txs->to_sign.vin[0].scriptWitness;

    PrecomputedTransactionData txdata;
    txdata.Init(signet_txs->to_sign, {signet_txs->to_spend.vout[0]});
    const TransactionSignatureChecker sigcheck(&signet_txs->to_sign, /*nInIn=*/0,
                                               /*amountIn=*/signet_txs->to_spend.vout[0].nValue, txdata,
                                               MissingDataBehavior::ASSERT_FAIL);

    if (!VerifyScript(scriptSig, signet_txs->to_spend.vout[0].scriptPubKey, &witness, SIGNET_SOLUTION_FLAGS,
                      sigcheck)) {
        LogDebug(VeltrixLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
