#include <chainparamsbase.h>

#include <common/args.h>
#include <util/check.h>

#include <utility>

namespace {
std::unique_ptr<CChainBaseParams> globalChainBaseParams;
} // namespace

std::unique_ptr<CChainBaseParams> CreateBaseChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return std::make_unique<CChainBaseParams>("", 29347);
    case ChainType::TESTNET: return std::make_unique<CChainBaseParams>("testnet3", 18332);
    case ChainType::SIGNET: return std::make_unique<CChainBaseParams>("signet", 38332);
    case ChainType::REGTEST: return std::make_unique<CChainBaseParams>("regtest", 18443);
    case ChainType::TESTNET4: return std::make_unique<CChainBaseParams>("testnet4", 48332);
    }
    Assert(false);
    return nullptr;
}

void SetupChainParamsBaseOptions(ArgsManager& argsman)
{
    argsman.AddArg("-chain=<chain>",
                   "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-regtest",
                   "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                   "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-testactivationheight=name@height.",
                   "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv). (regtest-only)",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DEBUGGING);
    argsman.AddArg("-testnet",
                   "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                   "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", ArgsManager::ANY_VALUE,
                   OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                   "Use given start/end times and min_activation_height for specified version bits deployment "
                   "(regtest-only)",
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-signet",
                   "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                   "-signetchallenge parameter",
                   ArgsManager::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-signetchallenge",
                   "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults "
                   "to the global default signet test network challenge)",
                   ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
    argsman.AddArg("-signetseednode",
                   "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                   "sig.example.com:1234 (may be used multiple times to specify multiple seed nodes; defaults to the "
                   "global default signet test network seed node(s))",
                   ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
}

const CChainBaseParams& BaseParams()
{
    Assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

void SelectBaseParams(ChainType chain)
{
    globalChainBaseParams = CreateBaseChainParams(chain);
    g_args.SelectConfigNetwork(ChainTypeToString(chain));
}
