// veltrixd: owns the node context for the life of the process, parses the
// options, answers -help and -version, starts the node and waits until a
// shutdown is requested, then interrupts and shuts it down. The exit status
// is 0 after a normal run, 1 after any start-up failure or fatal error.
#include <common/args.h>
#include <common/system.h>
#include <init.h>
#include <init/veltrixd.h>
#include <interfaces/init.h>
#include <node/context.h>
#include <noui.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <cstdio>
#include <memory>


int main(int argc, char* argv[])
{
    node::NodeContext node;
    int exit_status;
    std::unique_ptr<interfaces::Init> init{interfaces::MakeNodeInit(node, argc, argv, exit_status)};
    SetupEnvironment();
    noui_connect();
    util::ThreadSetInternalName("init");

    if (!ParseArgs(node, argc, argv)) return 1;
    ArgsManager& args{*Assert(node.args)};
    if (HelpRequested(args) || args.GetBoolArg("-version", false)) {
        std::fputs(DaemonInfoText(args, init->exeName()).c_str(), stdout);
        return 0;
    }

    if (!AppInit(node)) {
        node.exit_code.exchange(1);
    } else if (!Assert(node.shutdown_signal)->wait()) {
        node.exit_code.exchange(1);
    }
    Interrupt(node);
    Shutdown(node);

    const int status{node.exit_code.load()};
    init.reset();
    return status;
}
