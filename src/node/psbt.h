// Where a PSBT stands in the creator-updater-signer-finalizer-extractor
// workflow, per input and as a whole, with its fee and an estimate of the
// finished transaction's size.
#ifndef VELTRIX_NODE_PSBT_H
#define VELTRIX_NODE_PSBT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psbt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node {

// Numeric order is the order of the workflow.
enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

std::string PSBTRoleName(PSBTRole role);

struct PSBTInputAnalysis {
    bool has_utxo{false};
    bool is_final{false};
    PSBTRole next{PSBTRole::CREATOR};
    std::vector<CKeyID> missing_pubkeys;
    std::vector<CKeyID> missing_signatures;
    uint160 missing_redeemscript;
    uint256 missing_witnessscript;
};

struct PSBTAnalysis {
    std::optional<size_t> estimated_vsize;
    std::optional<CFeeRate> estimated_feerate;
    std::optional<CAmount> fee;
    std::vector<PSBTInputAnalysis> inputs;
    PSBTRole next{PSBTRole::CREATOR};
    std::string error;

    void SetInvalid(std::string err_msg)
    {
        estimated_vsize = std::nullopt;
        estimated_feerate = std::nullopt;
        fee = std::nullopt;
        inputs.clear();
        next = PSBTRole::CREATOR;
        error = std::move(err_msg);
    }
};

// Works on its own copy: the caller's PSBT never changes.
PSBTAnalysis AnalyzePSBT(PartiallySignedTransaction psbtx, unsigned int bytes_per_sigop = 20);

} // namespace node

#endif // VELTRIX_NODE_PSBT_H
