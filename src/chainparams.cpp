#include <chainparams.h>

#include <common/args.h>
#include <consensus/params.h>
#include <deploymentinfo.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
std::unique_ptr<const CChainParams> globalChainParams;
} // namespace

void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    if (!args.GetArgs("-signetseednode").empty()) {
        options.seeds.emplace(args.GetArgs("-signetseednode"));
    }
    if (!args.GetArgs("-signetchallenge").empty()) {
        const auto signet_challenge = args.GetArgs("-signetchallenge");
        if (signet_challenge.size() != 1) {
            throw std::runtime_error("-signetchallenge cannot be multiple values.");
        }
        const auto val{TryParseHex<uint8_t>(signet_challenge[0])};
        if (!val) {
            throw std::runtime_error(tinyformat::format("-signetchallenge must be hex, not '%s'.", signet_challenge[0]));
        }
        options.challenge.emplace(*val);
    }
}

void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (auto value = args.GetBoolArg("-fastprune")) options.fast_prune = *value;
    if (args.HasTestOption("bip94")) options.enforce_bip94 = true;

    for (const std::string& arg : args.GetArgs("-testactivationheight")) {
        const auto found{arg.find('@')};
        if (found == std::string::npos) {
            throw std::runtime_error(tinyformat::format("Invalid format (%s) for -testactivationheight=name@height.", arg));
        }
        const auto value{arg.substr(found + 1)};
        // The top value is kept free so that "height + 1" never overflows.
        const auto height{ToIntegral<int32_t>(value)};
        if (!height || *height < 0 || *height >= std::numeric_limits<int>::max()) {
            throw std::runtime_error(tinyformat::format("Invalid height value (%s) for -testactivationheight=name@height.", arg));
        }
        const auto deployment_name{arg.substr(0, found)};
        if (const auto buried_deployment = BuriedDeploymentFromName(deployment_name)) {
            options.buried_heights[*buried_deployment] = *height;
        } else {
            throw std::runtime_error(tinyformat::format("Invalid name (%s) for -testactivationheight=name@height.", arg));
        }
    }

    for (const std::string& strDeployment : args.GetArgs("-vbparams")) {
        const std::vector<std::string> vDeploymentParams{util::Split(strDeployment, ":")};
        if (vDeploymentParams.size() < 3 || 4 < vDeploymentParams.size()) {
            throw std::runtime_error(
                "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]");
        }
        CChainParams::DeploymentOverride vbparams{};
        const auto start{ToIntegral<int64_t>(vDeploymentParams[1])};
        if (!start) throw std::runtime_error(tinyformat::format("Invalid nStartTime (%s)", vDeploymentParams[1]));
        vbparams.start = *start;
        const auto timeout{ToIntegral<int64_t>(vDeploymentParams[2])};
        if (!timeout) throw std::runtime_error(tinyformat::format("Invalid nTimeout (%s)", vDeploymentParams[2]));
        vbparams.timeout = *timeout;
        if (vDeploymentParams.size() >= 4) {
            const auto min_height{ToIntegral<int32_t>(vDeploymentParams[3])};
            if (!min_height) {
                throw std::runtime_error(tinyformat::format("Invalid min_activation_height (%s)", vDeploymentParams[3]));
            }
            vbparams.min_activation_height = *min_height;
        } else {
            vbparams.min_activation_height = 0;
        }
        bool found{false};
        for (int j = 0; j < int{Consensus::MAX_VERSION_BITS_DEPLOYMENTS}; ++j) {
            if (vDeploymentParams[0] == VersionBitsDeploymentTable[j].name) {
                options.deployment_overrides[static_cast<Consensus::DeploymentPosition>(j)] = vbparams;
                found = true;
                LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, "
                        "min_activation_height=%d",
                        vDeploymentParams[0], vbparams.start, vbparams.timeout, vbparams.min_activation_height);
                break;
            }
        }
        if (!found) throw std::runtime_error(tinyformat::format("Invalid deployment (%s)", vDeploymentParams[0]));
    }
}

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return CChainParams::Main();
    case ChainType::TESTNET: return CChainParams::TestNet();
    case ChainType::TESTNET4: return CChainParams::TestNet4();
    case ChainType::SIGNET: {
        auto opts = CChainParams::SigNetOptions{};
        ReadSigNetArgs(args, opts);
        return CChainParams::SigNet(opts);
    }
    case ChainType::REGTEST: {
        auto opts = CChainParams::RegTestOptions{};
        ReadRegTestArgs(args, opts);
        return CChainParams::RegTest(opts);
    }
    }
    Assert(false);
    return nullptr;
}

const CChainParams& Params()
{
    Assert(globalChainParams);
    return *globalChainParams;
}

void SelectParams(ChainType chain)
{
    SelectBaseParams(chain);
    globalChainParams = CreateChainParams(g_args, chain);
}
