// The daemon's init object and entry steps. The init object makes the
// node's own chain, mining and echo interfaces over the process's node
// context, and the wallet loader of the wallet the program is linked with;
// no inter-process communication.
#include <init/veltrixd.h>

#include <init/nodeinit.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <init.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <key.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/exception.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>

#include <cassert>
#include <exception>
#include <memory>
#include <string>

namespace init {
namespace {

// Adds the program name to the shared factories. Unlike an object that owns its context, it works
// on the caller's, so the NodeContext must outlive it.
class VeltrixdInit : public NodeContextInit
{
public:
    explicit VeltrixdInit(node::NodeContext& node) : NodeContextInit{node} {}
    const char* exeName() override { return "veltrixd"; }
};

} // namespace
} // namespace init

namespace interfaces {

// Callable once per process, because the base constructor runs InitContext.
std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int, char*[], int&)
{
    return std::make_unique<init::VeltrixdInit>(node);
}

} // namespace interfaces

// The command line is parsed before the configuration is read, as it may say where that
// configuration lies.
bool ParseArgs(node::NodeContext& node, int argc, char* argv[])
{
    ArgsManager& args{*Assert(node.args)};
    // A null init_interface is allowed and means that -ipcbind is not offered.
    SetupServerArgs(args, node.init_interface && node.init_interface->canListenIpc());
    std::string error;
    if (!args.ParseParameters(argc, argv, error)) {
        return InitError(Untranslated(tinyformat::format("Error parsing command line arguments: %s", error)));
    }
    if (const auto config_error{common::InitConfig(args)}) {
        return InitError(config_error->message, config_error->details);
    }
    // Linux has no "/" options: a leading "/" is a loose token like any other.
    for (int i{1}; i < argc; ++i) {
        // A value needs its "=": in "-port 9000" the "9000" is a loose token. An empty argument is
        // refused too, since its first character is the terminating zero.
        if (argv[i][0] != '-') {
            return InitError(Untranslated(tinyformat::format(
                "Command line contains unexpected token '%s', see veltrixd -h for a list of options.", argv[i])));
        }
    }
    return true;
}

// Builds the text and prints nothing; the options must already be registered, or the help at the
// end is empty of them.
std::string DaemonInfoText(const ArgsManager& args, const char* exe_name)
{
    std::string text{"Veltrix daemon version " + FormatFullVersion()};
    if (exe_name) text += std::string{" "} + exe_name;
    text += "\n";
    // -version wins over help: the usage text below is then left out.
    if (args.GetBoolArg("-version", false)) {
        text += FormatParagraph(LicenseInfo(), 79, 0);
        return text;
    }
    text += "\n";
    for (const char* paragraph : {
             "The Veltrix daemon (veltrixd) is a headless program that connects to the Veltrix network to validate "
             "and relay transactions and blocks, as well as relaying addresses.",
             "It provides the backbone of the Veltrix network and its RPC, REST and ZMQ services can provide various "
             "transaction, block and address-related services.",
             "There is an optional wallet component which provides transaction services.",
             "It can be used in a headless environment or as part of a server setup.",
             "Usage: veltrixd [options]",
         }) {
        text += std::string{paragraph} + "\n\n";
    }
    text += args.GetHelpMessage();
    return text;
}

// Each step returns false on failure and ends the sequence. Objects already placed in the node
// stay there, so the caller still has them to tear down.
bool AppInit(node::NodeContext& node)
{
    ArgsManager& args{*Assert(node.args)};
    try {
        // A soft-set yields to the user's own choice, so -server=0 keeps its effect.
        args.SoftSetBoolArg("-server", true);
        InitLogging(args);
        InitParameterInteraction(args);
        if (!AppInitBasicSetup(args, node.exit_code)) return false;
        if (!AppInitParameterInteraction(args)) return false;
        // The contexts come before the sanity checks, which take the kernel context by reference.
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        node.signing_context = std::make_unique<SigningContextHolder>();
        if (!AppInitSanityChecks(*node.kernel_context)) return false;
        // Refused before the lasting directory locks are taken.
        if (args.GetBoolArg("-daemon", false) || args.GetBoolArg("-daemonwait", false)) {
            return InitError(Untranslated("-daemon is not supported on this operating system"));
        }
        if (!AppInitLockDirectories()) return false;
        if (!AppInitInterfaces(node)) return false;
        return AppInitMain(node);
    } catch (const std::exception& e) {
        // Nothing may escape to main: both handlers report and then fall through to the final
        // return false.
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    return false;
}
