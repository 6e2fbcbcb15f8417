// veltrix-util: offline helpers that need no node. Its one command, grind,
// solves a block header's nonce on one worker per core of the process's
// affinity mask and prints the solved header as hex. Results go to standard
// output, every error to standard error.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <grind.h>
#include <primitives/block.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/exception.h>
#include <util/strencodings.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void SetupUtilArgs(ArgsManager& args)
{
    SetupHelpOptions(args);
    args.AddArg("-version", "Print version and exit", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddCommand("grind", "Perform proof of work on hex header string");
    SetupChainParamsBaseOptions(args);
}

// -1 to go on, else the exit status.
int AppInitUtil(int argc, char* argv[])
{
    SetupUtilArgs(g_args);
    std::string error;
    if (!g_args.ParseParameters(argc, argv, error)) {
        std::fputs(tinyformat::format("Error parsing command line arguments: %s\n", error).c_str(), stderr);
        return 1;
    }
    if (HelpRequested(g_args) || g_args.GetBoolArg("-version", false)) {
        std::string text{"Veltrix veltrix-util utility version " + FormatFullVersion() + "\n"};
        if (g_args.GetBoolArg("-version", false)) {
            text += FormatParagraph(LicenseInfo(), 79, 0);
        } else {
            text += "\nThe veltrix-util tool provides Veltrix related functionality that does not rely on the ability "
                    "to access a running node. Available [commands] are listed below.\n"
                    "\n"
                    "Usage:  veltrix-util [options] [command]\n"
                    "or:     veltrix-util [options] grind <hex-block-header>\n";
            text += "\n" + g_args.GetHelpMessage();
        }
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    try {
        SelectParams(g_args.GetChainType());
    } catch (const std::exception& e) {
        std::fputs(tinyformat::format("Error: %s\n", e.what()).c_str(), stderr);
        return 1;
    }
    return -1;
}

int Grind(const std::vector<std::string>& args, std::string& print)
{
    if (args.size() != 1) {
        print = "Must specify block header to grind";
        return 1;
    }
    CBlockHeader header;
    if (!DecodeHexBlockHeader(header, args[0])) {
        print = "Could not decode block header";
        return 1;
    }
    const int cores{GetNumCores()};
    const auto solved{GrindHeader(header, cores > 0 ? uint32_t(cores) : 1)};
    if (!solved) {
        print = "Could not satisfy difficulty target";
        return 1;
    }
    DataStream ss;
    ss << *solved;
    print = HexStr(MakeUCharSpan(ss));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    SetupEnvironment();
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    try {
        const int ret{AppInitUtil(argc, argv)};
        if (ret != -1) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitUtil()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitUtil()");
        return 1;
    }

    const auto invocation{g_args.GetCommandInvocation()};
    if (!invocation) {
        std::fputs("Error: must specify a command\n", stderr);
        return 1;
    }
    int exit_code{1};
    std::string print;
    try {
        // grind is the only registered command, so the parser let no other through.
        exit_code = Grind(invocation->args, print);
    } catch (const std::exception& e) {
        print = std::string{"error: "} + e.what();
    } catch (...) {
        print = "unknown error";
    }
    if (!print.empty()) std::fputs((print + "\n").c_str(), exit_code == 0 ? stdout : stderr);
    return exit_code;
}
