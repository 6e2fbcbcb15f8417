// The init interface of a program: the one factory through which its entry
// obtains the interfaces that cross subsystem boundaries (node, chain,
// mining, wallet loader, echo), and through which start-up asks about the
// process (can it listen for inter-process connections, what is it called).
// The base object makes nothing and answers null or false; each program
// overrides what it serves. One object per process, made by MakeNodeInit at
// the start of main; the node context only points to it.
//
// Thread-safety: created and destroyed on the "init" thread; the factories
// may be called from any thread and take no lock of their own.
#ifndef VELTRIX_INTERFACES_INIT_H
#define VELTRIX_INTERFACES_INIT_H

#include <memory>
#include <stdexcept>

namespace ipc {
class Ipc;
} // namespace ipc
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {
class Chain;
class Echo;
class Mining;
class Node;
class WalletLoader;

class Init
{
public:
    virtual ~Init() = default;
    virtual std::unique_ptr<Node> makeNode();
    virtual std::unique_ptr<Chain> makeChain();
    virtual std::unique_ptr<Mining> makeMining();
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& chain);
    virtual std::unique_ptr<Echo> makeEcho();
    virtual ipc::Ipc* ipc() { return nullptr; }
    virtual bool canListenIpc() { return false; }
    // The executable's name, or null.
    virtual const char* exeName() { return nullptr; }
    // No program here serves the older mining interface: always throws.
    virtual std::unique_ptr<Mining> makeMiningOld2()
    {
        throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
    }
};

// The daemon's init object over node (argc, argv and exit_status are not
// read). Its constructor runs InitContext on node and stores itself in
// node.init_interface, so it is made once per process.
std::unique_ptr<Init> MakeNodeInit(node::NodeContext& node, int argc, char* argv[], int& exit_status);
// veltrix-wallet's init object, which offers nothing; never fails and leaves
// exit_status untouched.
std::unique_ptr<Init> MakeWalletToolInit(int argc, char* argv[], int& exit_status);

// The GUI program's init object, which owns the process's node context
// (argc and argv are not read). Once per process: a second call fails the
// assertion of InitContext.
std::unique_ptr<Init> MakeGuiInit(int argc, char* argv[]);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_INIT_H
