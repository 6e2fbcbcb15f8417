// veltrix-wallet: the offline wallet tool. Parses its few options, selects
// the network and runs one command on one wallet file (wallet/wallettool.h).
// It starts no node, network or RPC server and never starts the logger, so
// no debug log is written and nothing logged reaches the console.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <crypto/sha256.h>
#include <interfaces/init.h>
#include <key.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/exception.h>
#include <util/strencodings.h>
#include <wallet/wallettool.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>

namespace {

void SetupWalletToolArgs(ArgsManager& args)
{
    SetupHelpOptions(args);
    SetupChainParamsBaseOptions(args);

    args.AddArg("-version", "Print version and exit", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-datadir=<dir>", "Specify data directory", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION,
                OptionsCategory::GENERAL);
    args.AddArg("-wallet=<wallet-name>", "Specify wallet name", ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY,
                OptionsCategory::GENERAL);
    args.AddArg("-dumpfile=<file name>",
                "When used with 'dump', writes out the records to this file. When used with 'createfromdump', loads "
                "the records into a new wallet.",
                ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::GENERAL);
    args.AddArg("-debug=<category>", "Output debugging information (default: 0).", ArgsManager::ANY_VALUE,
                OptionsCategory::DEBUGGING);
    args.AddArg("-printtoconsole",
                "Send trace/debug info to console (default: 1 when no -debug is true, 0 otherwise).",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);

    args.AddCommand("info", "Get wallet info");
    args.AddCommand("create", "Create a new descriptor wallet file");
    args.AddCommand("dump", "Print out all of the wallet key-value records");
    args.AddCommand("createfromdump", "Create new wallet file from dumped records");
}

extern "C" void HandleInterrupt(int) { wallet::WalletTool::g_interrupt.store(true); }

// A value: stop with this status; none: run the command.
std::optional<int> WalletAppInit(ArgsManager& args, int argc, char* argv[])
{
    SetupWalletToolArgs(args);
    std::string error;
    if (!args.ParseParameters(argc, argv, error)) {
        std::fputs(tinyformat::format("Error parsing command line arguments: %s\n", error).c_str(), stderr);
        return 1;
    }
    const bool missing_args{argc < 2};
    if (missing_args || HelpRequested(args) || args.GetBoolArg("-version", false)) {
        std::string usage{tinyformat::format("%s veltrix-wallet utility version", "Veltrix") + " " + FormatFullVersion() + "\n"};
        if (args.GetBoolArg("-version", false)) {
            usage += FormatParagraph(LicenseInfo(), 79, 0);
        } else {
            usage += "\n"
                     "veltrix-wallet is an offline tool for creating and interacting with Veltrix wallet files.\n\n"
                     "By default veltrix-wallet will act on wallets in the default mainnet wallet directory in the datadir.\n\n"
                     "To change the target wallet, use the -datadir, -wallet and (test)chain selection arguments.\n\n"
                     "Usage: veltrix-wallet [options] <command>\n\n";
            usage += "\n" + args.GetHelpMessage();
        }
        std::fputs(usage.c_str(), stdout);
        if (missing_args) {
            std::fputs("Error: too few parameters\n", stderr);
            return 1;
        }
        return 0;
    }
    // Logged lines stay in the logger's early buffer: logging never starts.
    LogInstance().m_print_to_console = args.GetBoolArg("-printtoconsole", args.GetBoolArg("-debug", false));
    if (!CheckDataDirOption(args)) {
        std::fputs(tinyformat::format("Error: Specified data directory \"%s\" does not exist.\n", args.GetArg("-datadir", "")).c_str(), stderr);
        return 1;
    }
    SelectParams(args.GetChainType());
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    int exit_status{0};
    const std::unique_ptr<interfaces::Init> init{interfaces::MakeWalletToolInit(argc, argv, exit_status)};
    if (!init) return exit_status;
    SetupEnvironment();
    RandomInit();
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    try {
        if (const std::optional<int> stop{WalletAppInit(g_args, argc, argv)}) return *stop;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "WalletAppInit()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "WalletAppInit()");
        return 1;
    }

    const std::optional<ArgsManager::CommandInvocation> invocation{g_args.GetCommandInvocation()};
    if (!invocation) {
        std::fputs("No method provided. Run `veltrix-wallet -help` for valid methods.\n", stderr);
        return 1;
    }
    if (!invocation->args.empty()) {
        std::string joined;
        for (const std::string& arg : invocation->args) joined += (joined.empty() ? "" : ", ") + arg;
        std::fputs(tinyformat::format("Error: Additional arguments provided (%s). Methods do not take arguments. Please refer to `-help`.\n",
                                      joined).c_str(), stderr);
        return 1;
    }
    // Caught only where it is answered: a wallet made from a dump that the
    // signal stops is removed again. The other commands keep the default.
    if (invocation->command == "createfromdump") {
        struct sigaction sa{};
        sa.sa_handler = HandleInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    bool ok{false};
    InitSigningContext();
    try {
        ok = wallet::WalletTool::ExecuteCommand(g_args, invocation->command);
    } catch (const std::exception& e) {
        // A file-system error or a missing home directory, for example.
        std::fputs(tinyformat::format("Error: %s\n", e.what()).c_str(), stderr);
    } catch (...) {
        std::fputs("Error: unknown exception\n", stderr);
    }
    ReleaseSigningContext();
    return ok ? 0 : 1;
}
