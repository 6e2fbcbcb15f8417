// veltrix-tx: edits one transaction offline. It reads the transaction as hex
// from the command line or standard input (or starts an empty one with
// -create), applies the command words left to right and prints the result
// once as hex, txid or JSON. Results go to standard output, every error to
// standard error; a failure prints no transaction and exits with 1.
// Single-threaded.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <tinyformat.h>
#include <tx_tool.h>
#include <uint256.h>
#include <util/exception.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

bool g_create{false};

void SetupTxArgs(ArgsManager& args)
{
    SetupHelpOptions(args);
    const auto any{ArgsManager::ANY_VALUE};
    args.AddArg("-version", "Print version and exit", any, OptionsCategory::GENERAL);
    args.AddArg("-create", "Create new, empty TX.", any, OptionsCategory::GENERAL);
    args.AddArg("-json", "Select JSON output", any, OptionsCategory::GENERAL);
    args.AddArg("-txid", "Output only the hex-encoded transaction id of the resultant transaction.", any,
                OptionsCategory::GENERAL);
    SetupChainParamsBaseOptions(args);
    SetupTxCommandHelp(args);
}

// -1 to go on, else the exit status.
int AppInitRawTx(int argc, char* argv[])
{
    SetupTxArgs(g_args);
    std::string error;
    if (!g_args.ParseParameters(argc, argv, error)) {
        std::fputs(tinyformat::format("Error parsing command line arguments: %s\n", error).c_str(), stderr);
        return 1;
    }
    try {
        SelectParams(g_args.GetChainType());
    } catch (const std::exception& e) {
        std::fputs(tinyformat::format("Error: %s\n", e.what()).c_str(), stderr);
        return 1;
    }
    g_create = g_args.GetBoolArg("-create", false);

    if (argc < 2 || HelpRequested(g_args) || g_args.GetBoolArg("-version", false)) {
        std::string text{"Veltrix veltrix-tx utility version " + FormatFullVersion() + "\n"};
        if (g_args.GetBoolArg("-version", false)) {
            text += FormatParagraph(LicenseInfo(), 79, 0);
        } else {
            text += "\n"
                    "The veltrix-tx tool is used for creating and modifying Veltrix transactions.\n\n"
                    "veltrix-tx can be used with \"<hex-tx> [commands]\" to update a hex-encoded Veltrix transaction, "
                    "or with \"-create [commands]\" to create a hex-encoded Veltrix transaction.\n\n"
                    "Usage: veltrix-tx [options] <hex-tx> [commands]\n"
                    "or:    veltrix-tx [options] -create [commands]\n\n";
            text += g_args.GetHelpMessage();
        }
        std::fputs(text.c_str(), stdout);
        if (argc < 2) {
            std::fputs("Error: too few parameters\n", stderr);
            return 1;
        }
        return 0;
    }
    return -1;
}

void WriteTxResult(const CTransaction& tx)
{
    std::string line;
    if (g_args.GetBoolArg("-json", false)) {
        UniValue entry{UniValue::VType::Object};
        TxToUniv(tx, uint256{}, entry, true, nullptr, TxVerbosity::SHOW_DETAILS);
        line = entry.write(4);
    } else if (g_args.GetBoolArg("-txid", false)) {
        line = tx.GetHash().GetHex();
    } else {
        line = EncodeHexTx(tx);
    }
    std::fputs((line + "\n").c_str(), stdout);
}

int CommandLineRawTx(int argc, char* argv[])
{
    try {
        // Only words beginning with "-" are switches: on this platform a
        // leading "/" is an ordinary word.
        while (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
            --argc;
            ++argv;
        }
        CMutableTransaction tx;
        int first_command{1};
        if (!g_create) {
            if (argc < 2) throw std::runtime_error("too few parameters");
            std::string hex{argv[1]};
            if (hex == "-") hex = ReadAllStdin();
            if (!DecodeHexTx(tx, hex, true, true)) throw std::runtime_error("invalid transaction encoding");
            first_command = 2;
        }
        for (int i = first_command; i < argc; ++i) ApplyTxCommand(tx, argv[i]);
        WriteTxResult(CTransaction{tx});
    } catch (const std::exception& e) {
        std::fputs((std::string{"error: "} + e.what() + "\n").c_str(), stderr);
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRawTx()");
        throw;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    SetupEnvironment();
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    try {
        const int ret{AppInitRawTx(argc, argv)};
        if (ret != -1) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRawTx()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRawTx()");
        return 1;
    }
    try {
        return CommandLineRawTx(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRawTx()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRawTx()");
    }
    return 1;
}
