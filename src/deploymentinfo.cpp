/*
 * Converts buried deployments to text and back through two separate lists, so a new deployment
 * must be added to both.
 */
#include <deploymentinfo.h>

#include <util/check.h>

std::string DeploymentName(Consensus::BuriedDeployment dep)
{
    Assert(ValidDeployment(dep));
    // Without a default label the compiler can warn when an enumerator has no case; the Assert
    // below catches values outside the enum.
    switch (dep) {
    case Consensus::BIP34:
        return "bip34";
    case Consensus::CLTV:
        return "bip65";
    case Consensus::DERSIG:
        return "bip66";
    case Consensus::CSV:
        return "csv";
    case Consensus::SEGWIT:
        return "segwit";
    }
    Assert(false);
    return {};
}

std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name)
{
    if (name == "segwit") return Consensus::SEGWIT;
    if (name == "bip34") return Consensus::BIP34;
    if (name == "dersig") return Consensus::DERSIG;
    if (name == "cltv") return Consensus::CLTV;
    if (name == "csv") return Consensus::CSV;
    return std::nullopt;
}
