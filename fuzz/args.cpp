// The command line and the configuration file: any argument list and any
// file text is either read or refused with an error, and every lookup on
// what was read answers without failing.
#include <common/args.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {
// Each input gets a fresh ArgsManager, and the order of calls matters: options are registered, the
// command line is parsed, the configuration text is read, the network is selected, and only then
// are values looked up. Register covers options with differing flags. Results are thrown away,
// because the test is that nothing crashes or throws where no exception is expected.
void Register(ArgsManager& args)
{
    const auto cat = OptionsCategory::GENERAL;
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-chain=<chain>", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-regtest", "", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, cat);
    args.AddArg("-testnet4", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-signet", "", ArgsManager::ANY_VALUE, cat);
    args.AddArg("-port=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY, cat);
    args.AddArg("-connect=<ip>", "", ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY, cat);
    args.AddArg("-rpcpassword=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_VALUE, cat);
    args.AddArg("-dbcache=<n>", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, cat);
    args.AddArg("-wallet=<path>", "", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, cat);
    args.AddArg("-debug=<category>", "", ArgsManager::ANY_VALUE, cat);
}

// Holds the 13 names from Register and one that is not registered. The two lists are kept in step
// by hand: an option added above is not looked up until it is named here.
const char* const kNames[] = {"-datadir", "-conf", "-includeconf", "-chain", "-regtest", "-testnet4", "-signet",
                              "-port", "-connect", "-rpcpassword", "-dbcache", "-wallet", "-debug", "-unknown"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    ArgsManager args;
    Register(args);

    // The first word takes the place of the program name.
    std::vector<std::string> words{"veltrixd"};
    const size_t count = in.IntegralInRange<size_t>(0, 16);
    for (size_t i = 0; i < count; ++i) words.push_back(in.String(64));
    // These pointers borrow from words, which must not change from here until parsing is done. A
    // word with a zero byte inside ends there for the parser.
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    (void)args.ParseParameters(int(argv.size()), argv.data(), error);

    std::istringstream conf{in.RemainingString()};
    // A refused command line does not end the run; the configuration is read on top of whatever
    // was accepted.
    error.clear();
    (void)args.ReadConfigStream(conf, "fuzz.conf", error, in.Bool());

    // If the chain cannot be worked out, for instance because two chain options conflict, no
    // network is selected and the lookups run without one.
    try {
        args.SelectConfigNetwork(args.GetChainTypeString());
    } catch (const std::runtime_error&) {
    }
    for (const char* name : kNames) {
        (void)args.GetArg(name);
        (void)args.GetArgs(name);
        (void)args.GetIntArg(name, 0);
        (void)args.GetBoolArg(name, false);
        (void)args.IsArgSet(name);
        (void)args.IsArgNegated(name);
        (void)args.GetSettingsList(name);
    }
    (void)args.GetUnsuitableSectionOnlyArgs();
    (void)args.GetUnrecognizedSections();
    return 0;
}
