// Names of the consensus deployments, as the RPC commands, block templates
// and the regtest options spell them.
//
// Constant tables and pure functions; safe on any thread.
#ifndef VELTRIX_DEPLOYMENTINFO_H
#define VELTRIX_DEPLOYMENTINFO_H

#include <consensus/params.h>
#include <util/check.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

struct VBDeploymentInfo {
    const char* name;
    // A block-template client may ignore the rule; a rule that is not
    // optional needs the client's explicit support.
    bool optional_rule;
};

// Indexed by Consensus::DeploymentPosition.
inline constexpr std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentTable{{
    {.name = "testdummy", .optional_rule = true},
    {.name = "taproot", .optional_rule = true},
}};

// "bip34", "bip65", "bip66", "csv" or "segwit"; another value is a
// programming error and stops the process.
std::string DeploymentName(Consensus::BuriedDeployment dep);

// The table's name of a version-bits deployment.
inline std::string DeploymentName(Consensus::DeploymentPosition pos)
{
    Assert(Consensus::ValidDeployment(pos));
    return VersionBitsDeploymentTable[pos].name;
}

// Exact and case-sensitive: "segwit", "bip34", "dersig", "cltv", "csv".
// Note that CLTV and DERSIG are read as "cltv" and "dersig" here but named
// "bip65" and "bip66" by DeploymentName.
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name);

#endif // VELTRIX_DEPLOYMENTINFO_H
