// The command table and dispatch: method names to registered handlers,
// named parameters to positions, failures to error objects, results to
// reply objects; the help listing; the run and warm-up state.
//
// Thread-safety: execute, JSONRPCExec and the state functions may run on any
// thread at once. The table itself is filled before StartRPC and emptied
// after request handling stops, so it is read without a lock.
#ifndef VELTRIX_RPC_SERVER_H
#define VELTRIX_RPC_SERVER_H

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/util.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CRPCCommand
{
public:
    // (request, result out, is last handler) -> handled; false passes on.
    using Actor = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;

    CRPCCommand(std::string category, std::string name, Actor actor,
                std::vector<std::pair<std::string, bool>> args, intptr_t unique_id)
        : category{std::move(category)}, name{std::move(name)}, actor{std::move(actor)}, arg_names{std::move(args)},
          source_id{unique_id}
    {
    }

    using RPCMethodBuilder = RPCHelpMan (*)();
    // The definition is built anew for every call.
    CRPCCommand(std::string category, RPCMethodBuilder fn)
        : CRPCCommand(
              std::move(category), fn().m_name,
              [fn](const JSONRPCRequest& request, UniValue& result, bool) {
                  result = fn().HandleRequest(request);
                  return true;
              },
              fn().GetArgNames(), intptr_t(fn))
    {
    }

    std::string category;
    std::string name;
    Actor actor;
    // Names in position order with their named-only flag; alternatives "a|b".
    std::vector<std::pair<std::string, bool>> arg_names;
    // The definition's identity: the help listing shows it once.
    intptr_t source_id;
};

class CRPCTable
{
public:
    CRPCTable() = default;
    // Starts out holding the given commands, each under its name.
    template <size_t N>
    explicit CRPCTable(const CRPCCommand (&initial)[N])
    {
        for (const CRPCCommand& c : initial) commands[c.name].push_back(&c);
    }
    std::string help(const std::string& name, const JSONRPCRequest& helpreq) const;
    UniValue execute(const JSONRPCRequest& request) const;
    std::vector<std::string> listCommands() const;
    UniValue dumpArgMap(const JSONRPCRequest& request) const;
    // Only while the server is not running: NonFatalCheckError otherwise.
    void appendCommand(const std::string& name, const CRPCCommand* pcmd);
    bool removeCommand(const std::string& name, const CRPCCommand* pcmd);

private:
    std::map<std::string, std::vector<const CRPCCommand*>> commands;
};

extern CRPCTable g_rpc_table;

struct RPCActiveCommand {
    std::string method;
    std::chrono::steady_clock::time_point start;
};
struct RPCActiveCommands {
    std::mutex mutex;
    std::list<RPCActiveCommand> list;
};
extern RPCActiveCommands g_active_commands;

// Converts a request with named params into positional form; throws -8.
JSONRPCRequest NamedParamsToPositions(const JSONRPCRequest& in,
                                      const std::vector<std::pair<std::string, bool>>& argNames);
// With catch_errors, thrown error objects and std::exceptions become the
// reply's error.
UniValue JSONRPCExec(const JSONRPCRequest& jreq, bool catch_errors);

void StartRPC();
void InterruptRPC();
void StopRPC();
bool IsRPCRunning();
// Throws -9 "Shutting down" once the server no longer runs.
void RpcInterruptionPoint();

void SetRPCWarmupStarting();
void SetRPCWarmupStatus(const std::string& new_status);
void SetRPCWarmupFinished();
bool RPCIsInWarmup(std::string* out_status);

// Exact, case-sensitive match against a -deprecatedrpc value.
bool IsDeprecatedRPCEnabled(const std::string& method);

#endif // VELTRIX_RPC_SERVER_H
