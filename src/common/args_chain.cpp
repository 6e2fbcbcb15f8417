// The network choice of ArgsManager: which network the options select, and
// the configuration section that lookups read for it.
#include <common/args.h>

#include <common/settings.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <stdexcept>
#include <string>
#include <variant>

std::variant<ChainType, std::string> ArgsManager::GetChainArg() const
{
    // A switch counts when set true, or given a text that is empty or reads
    // as a non-zero integer.
    auto get_net = [&](const std::string& arg) {
        LOCK(m_lock);
        const SettingsValue value{common::GetSetting(m_settings, /*section=*/"", arg.substr(1),
                                                             /*ignore_default_section=*/false,
                                                             /*ignore_nonpersistent=*/false,
                                                             /*chain_type_lookup=*/true)};
        if (value.is_null()) return false;
        if (value.is_bool()) return value.get_bool();
        const std::string& text{value.is_num() ? value.get_val_str() : value.get_str()};
        return text.empty() || LocaleIndependentAtoi<int>(text) != 0;
    };

    const bool fRegTest{get_net("-regtest")};
    const bool fSigNet{get_net("-signet")};
    const bool fTestNet{get_net("-testnet")};
    const bool fTestNet4{get_net("-testnet4")};
    const auto chain_arg{GetArg("-chain")};

    if (int{fRegTest} + int{fSigNet} + int{fTestNet} + int{fTestNet4} + int{chain_arg.has_value()} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain_arg) {
        if (auto parsed = ChainTypeFromString(*chain_arg)) return *parsed;
        // A name we do not know: the caller decides what to make of it.
        return *chain_arg;
    }
    if (fRegTest) return ChainType::REGTEST;
    if (fSigNet) return ChainType::SIGNET;
    if (fTestNet) return ChainType::TESTNET;
    if (fTestNet4) return ChainType::TESTNET4;
    return ChainType::MAIN;
}

ChainType ArgsManager::GetChainType() const
{
    const auto arg{GetChainArg()};
    if (const auto* parsed = std::get_if<ChainType>(&arg)) return *parsed;
    throw std::runtime_error(tinyformat::format("Unknown chain %s.", std::get<std::string>(arg)));
}

std::string ArgsManager::GetChainTypeString() const
{
    const auto arg{GetChainArg()};
    if (const auto* parsed = std::get_if<ChainType>(&arg)) return ChainTypeToString(*parsed);
    return std::get<std::string>(arg);
}

void ArgsManager::SelectConfigNetwork(const std::string& network)
{
    LOCK(m_lock);
    m_network_section = network;
}
