#include <rpc/server.h>

#include <common/args.h>
#include <logging.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <common/system.h>
#include <node/context.h>
#include <rpc/server_util.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

RPCActiveCommands g_active_commands;

namespace {
std::atomic<bool> g_rpc_running{false};
// Wakes the wait of `stop` when the server stops.
std::mutex g_rpc_stop_wait_mutex;
std::condition_variable g_rpc_stop_wait_cv;

RPCHelpMan getrpcinfo()
{
    return RPCHelpMan{
        "getrpcinfo",
        "Returns details of the RPC server.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "active_commands", "All active commands",
                       {
                           {RPCResult::Type::OBJ, "", "Information about an active command",
                            {
                                {RPCResult::Type::STR, "method", "The name of the RPC command"},
                                {RPCResult::Type::NUM, "duration", "The running time in microseconds"},
                            }},
                       }},
                      {RPCResult::Type::STR, "logpath", "The complete file path to the debug log"},
                  }},
        RPCExamples{HelpExampleCli("getrpcinfo", "") + HelpExampleRpc("getrpcinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue active{UniValue::VType::Array};
            {
                std::lock_guard lock{g_active_commands.mutex};
                const auto now{std::chrono::steady_clock::now()};
                for (const RPCActiveCommand& cmd : g_active_commands.list) {
                    UniValue entry{UniValue::VType::Object};
                    entry.push_kv("method", cmd.method);
                    entry.push_kv("duration",
                                  int64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - cmd.start).count()));
                    active.push_back(std::move(entry));
                }
            }
            UniValue result{UniValue::VType::Object};
            result.push_kv("active_commands", std::move(active));
            result.push_kv("logpath", fs::PathToUtf8(LogInstance().m_file_path));
            return result;
        }};
}

RPCHelpMan help()
{
    return RPCHelpMan{
        "help",
        "List all commands, or get help for a specified command.\n",
        {{"command", RPCArg::Type::STR, RPCArg::DefaultHint{"all commands"}, "The command to get help on"}},
        {
            RPCResult{RPCResult::Type::STR, "", "The help text"},
            RPCResult{RPCResult::Type::ANY, "", ""},
        },
        RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest& jsonRequest) -> UniValue {
            const std::string command{self.MaybeArg<std::string_view>("command").value_or("")};
            if (command == "dump_all_command_conversions") return g_rpc_table.dumpArgMap(jsonRequest);
            return g_rpc_table.help(command, jsonRequest);
        }};
}

// Waiting past this is never needed to let a reply go out before shutdown.
constexpr auto MAX_STOP_WAIT{std::chrono::seconds{5}};

RPCHelpMan stop()
{
    static const std::string RESULT{"Veltrix stopping"};
    return RPCHelpMan{
        "stop",
        "Request a graceful shutdown of Veltrix.",
        {{"wait", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "how long to wait in ms", RPCArgOptions{.hidden = true}}},
        RPCResult{RPCResult::Type::STR, "", "A string with the content '" + RESULT + "'"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& jsonRequest) -> UniValue {
            CHECK_NONFATAL((CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))());
            if (jsonRequest.params[0].is_num()) {
                const auto wait{std::chrono::milliseconds{jsonRequest.params[0].get_int<int>()}};
                if (wait > wait.zero()) {
                    std::unique_lock lock{g_rpc_stop_wait_mutex};
                    g_rpc_stop_wait_cv.wait_for(lock, std::min<std::chrono::milliseconds>(wait, MAX_STOP_WAIT),
                                                [] { return !g_rpc_running.load(); });
                }
            }
            return RESULT;
        }};
}

RPCHelpMan uptime()
{
    return RPCHelpMan{
        "uptime",
        "Returns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The number of seconds that the server has been running"},
        RPCExamples{HelpExampleCli("uptime", "") + HelpExampleRpc("uptime", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            return int64_t(std::chrono::duration_cast<std::chrono::seconds>(GetUptime()).count());
        }};
}

const CRPCCommand vRPCCommands[]{
    {"control", &getrpcinfo},
    {"control", &help},
    {"control", &stop},
    {"control", &uptime},
};
std::mutex g_rpc_warmup_lock;
bool fRPCInWarmup{true};
std::string g_rpc_warmup_status{"RPC server started"};
// Interrupt and stop each act once per start; a later start (a second server
// in one process, as the benchmarks run) gets its own interrupt and stop.
std::atomic<bool> g_rpc_interrupted{false};
std::atomic<bool> g_rpc_stopped{false};

// Lists the call in g_active_commands for as long as it runs.
class RPCCommandExecution
{
public:
    explicit RPCCommandExecution(const std::string& method)
    {
        std::lock_guard lock{g_active_commands.mutex};
        m_it = g_active_commands.list.insert(g_active_commands.list.end(),
                                             {method, std::chrono::steady_clock::now()});
    }
    ~RPCCommandExecution()
    {
        std::lock_guard lock{g_active_commands.mutex};
        g_active_commands.list.erase(m_it);
    }
    RPCCommandExecution(const RPCCommandExecution&) = delete;
    RPCCommandExecution& operator=(const RPCCommandExecution&) = delete;

private:
    std::list<RPCActiveCommand>::iterator m_it;
};

} // namespace

// After the command list above: same translation unit, so built after it.
CRPCTable g_rpc_table{vRPCCommands};

namespace {

bool ExecuteCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler)
{
    try {
        RPCCommandExecution execution{request.method};
        if (request.params.is_object()) {
            return command.actor(NamedParamsToPositions(request, command.arg_names), result, last_handler);
        }
        return command.actor(request, result, last_handler);
    } catch (const UniValue::type_error& e) {
        throw JSONRPCError(RPC_ERR_TYPE, e.what());
    } catch (const std::exception& e) {
        // HelpResult (a wrong count) and NonFatalCheckError land here too.
        throw JSONRPCError(RPC_ERR_GENERAL, e.what());
    }
}

bool ExecuteCommands(const std::vector<const CRPCCommand*>& commands, const JSONRPCRequest& request,
                     UniValue& result)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        if (ExecuteCommand(*commands[i], request, result, i + 1 == commands.size())) return true;
    }
    return false;
}

UniValue ParameterError(const std::string& message) { return JSONRPCError(RPC_ERR_PARAMETER, message); }
} // namespace

std::string CRPCTable::help(const std::string& name, const JSONRPCRequest& helpreq) const
{
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    for (const auto& [method, handlers] : commands) {
        // A name whose handlers were all removed has nothing to show.
        if (handlers.empty()) continue;
        sorted.emplace_back(handlers.front()->category + method, handlers.front());
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    JSONRPCRequest jreq{helpreq};
    jreq.mode = JSONRPCRequest::HELP;
    jreq.params = UniValue{};

    std::string ret;
    std::string category;
    std::set<intptr_t> done;
    for (const auto& [_, pcmd] : sorted) {
        const std::string& method{pcmd->name};
        if (!name.empty() ? method != name : pcmd->category == "hidden") continue;
        if (!done.insert(pcmd->source_id).second) continue;
        jreq.method = method;
        try {
            UniValue unused_result;
            pcmd->actor(jreq, unused_result, /*last_handler=*/true);
        } catch (const HelpResult& e) {
            std::string help_text{e.what()};
            if (name.empty()) {
                if (const size_t pos{help_text.find('\n')}; pos != std::string::npos) help_text.resize(pos);
                if (category != pcmd->category) {
                    if (!category.empty()) ret += "\n";
                    category = pcmd->category;
                    ret += "== " + Capitalize(category) + " ==\n";
                }
            }
            ret += help_text + "\n";
        }
    }
    if (ret.empty()) ret = tinyformat::format("help: unknown command: %s\n", name);
    ret.pop_back();
    return ret;
}

void CRPCTable::appendCommand(const std::string& name, const CRPCCommand* pcmd)
{
    CHECK_NONFATAL(!IsRPCRunning());
    commands[name].push_back(pcmd);
}

bool CRPCTable::removeCommand(const std::string& name, const CRPCCommand* pcmd)
{
    const auto it{commands.find(name)};
    if (it == commands.end()) return false;
    auto& handlers{it->second};
    const auto new_end{std::remove(handlers.begin(), handlers.end(), pcmd)};
    if (new_end == handlers.end()) return false;
    handlers.erase(new_end, handlers.end());
    return true;
}

UniValue CRPCTable::execute(const JSONRPCRequest& request) const
{
    {
        std::lock_guard lock{g_rpc_warmup_lock};
        if (fRPCInWarmup) throw JSONRPCError(RPC_ERR_WARMUP, g_rpc_warmup_status);
    }
    const auto it{commands.find(request.method)};
    if (it != commands.end()) {
        UniValue result;
        if (ExecuteCommands(it->second, request, result)) return result;
    }
    throw JSONRPCError(RPC_ERR_NO_METHOD, "Method not found");
}

std::vector<std::string> CRPCTable::listCommands() const
{
    std::vector<std::string> names;
    names.reserve(commands.size());
    for (const auto& [name, _] : commands) names.push_back(name);
    return names;
}

UniValue CRPCTable::dumpArgMap(const JSONRPCRequest& args_request) const
{
    JSONRPCRequest request{args_request};
    request.mode = JSONRPCRequest::ARG_MAP;
    UniValue ret{UniValue::VType::Array};
    for (const auto& [_, handlers] : commands) {
        UniValue result;
        if (ExecuteCommands(handlers, request, result)) {
            for (const auto& row : result.get_values()) ret.push_back(row);
        }
    }
    return ret;
}

JSONRPCRequest NamedParamsToPositions(const JSONRPCRequest& in,
                                      const std::vector<std::pair<std::string, bool>>& arg_names)
{
    // Everything but the params, which are rebuilt.
    JSONRPCRequest out;
    out.id = in.id;
    out.method = in.method;
    out.mode = in.mode;
    out.uri = in.uri;
    out.auth_user = in.auth_user;
    out.peer_address = in.peer_address;
    out.context = in.context;
    out.json_version = in.json_version;
    out.params = UniValue{UniValue::VType::Array};
    out.params.reserve(arg_names.size());

    // The members still to place, in request order; a request has few, so a
    // flat list is searched.
    const std::vector<std::string>& keys{in.params.get_keys()};
    const std::vector<UniValue>& values{in.params.get_values()};
    std::vector<size_t> args_in;
    args_in.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j : args_in) {
            if (keys[j] == keys[i]) throw ParameterError("Parameter " + keys[i] + " specified multiple times");
        }
        args_in.push_back(i);
    }
    const auto find = [&](std::string_view name) {
        return std::find_if(args_in.begin(), args_in.end(), [&](size_t i) { return keys[i] == name; });
    };

    int hole{0};
    int initial_hole_size{0};
    const std::string* initial_param{nullptr};
    UniValue options{UniValue::VType::Object};
    for (const auto& [name_pattern, named_only] : arg_names) {
        auto found{args_in.end()};
        for (std::string_view names{name_pattern};;) {
            const size_t bar{names.find('|')};
            found = find(names.substr(0, bar));
            if (found != args_in.end() || bar == std::string_view::npos) break;
            names.remove_prefix(bar + 1);
        }
        if (named_only) {
            if (found != args_in.end()) {
                const std::string& key{keys[*found]};
                if (size_t idx; options.find_key(key, idx)) {
                    throw ParameterError("Parameter " + key + " specified multiple times");
                }
                options.push_kv_end(key, values[*found]);
                args_in.erase(found);
            }
            continue;
        }
        if (!options.empty() || found != args_in.end()) {
            for (int i = 0; i < hole; ++i) out.params.push_back(UniValue{});
            hole = 0;
            if (!initial_param) initial_param = &name_pattern;
        } else {
            ++hole;
            if (out.params.empty()) initial_hole_size = hole;
        }
        if (found != args_in.end()) {
            if (!options.empty()) {
                throw ParameterError("Parameter " + keys[*found] + " conflicts with parameter " + options.get_keys().front());
            }
            out.params.push_back(values[*found]);
            args_in.erase(found);
        }
        if (!options.empty()) {
            out.params.push_back(std::move(options));
            options = UniValue{UniValue::VType::Object};
        }
    }
    // "args" holds leading positional values among named ones.
    if (const auto positional{find("args")}; positional != args_in.end()) {
        const UniValue& args{values[*positional]};
        args_in.erase(positional);
        if (args.is_array()) {
            if (initial_hole_size < int(args.size()) && initial_param) {
                throw ParameterError("Parameter " + *initial_param + " specified twice both as positional and named argument");
            }
            UniValue new_params{args};
            for (size_t i = args.size(); i < out.params.size(); ++i) new_params.push_back(out.params[i]);
            out.params = std::move(new_params);
        }
    }
    if (!args_in.empty()) throw ParameterError("Unknown named parameter " + keys[args_in.front()]);
    return out;
}

UniValue JSONRPCExec(const JSONRPCRequest& jreq, bool catch_errors)
{
    UniValue result;
    if (catch_errors) {
        try {
            result = g_rpc_table.execute(jreq);
        } catch (UniValue& e) {
            return JSONRPCReplyObj(UniValue{}, std::move(e), jreq.id, jreq.json_version);
        } catch (const std::exception& e) {
            return JSONRPCReplyObj(UniValue{}, JSONRPCError(RPC_ERR_GENERAL, e.what()), jreq.id, jreq.json_version);
        }
    } else {
        result = g_rpc_table.execute(jreq);
    }
    return JSONRPCReplyObj(std::move(result), UniValue{}, jreq.id, jreq.json_version);
}

void StartRPC()
{
    LogDebug(VeltrixLog::RPC, "Starting RPC");
    g_rpc_interrupted = false;
    g_rpc_stopped = false;
    g_rpc_running = true;
}

void InterruptRPC()
{
    if (g_rpc_interrupted.exchange(true)) return;
    LogDebug(VeltrixLog::RPC, "Interrupting RPC");
    {
        std::lock_guard lock{g_rpc_stop_wait_mutex};
        g_rpc_running = false;
    }
    g_rpc_stop_wait_cv.notify_all();
}

void StopRPC()
{
    Assert(!g_rpc_running);
    if (g_rpc_stopped.exchange(true)) return;
    LogDebug(VeltrixLog::RPC, "Stopping RPC");
    DeleteAuthCookie();
    LogDebug(VeltrixLog::RPC, "RPC stopped.");
}

bool IsRPCRunning() { return g_rpc_running; }

void RpcInterruptionPoint()
{
    if (!IsRPCRunning()) throw JSONRPCError(RPC_ERR_UNAVAILABLE, "Shutting down");
}

void SetRPCWarmupStarting()
{
    std::lock_guard lock{g_rpc_warmup_lock};
    fRPCInWarmup = true;
}

void SetRPCWarmupStatus(const std::string& new_status)
{
    std::lock_guard lock{g_rpc_warmup_lock};
    g_rpc_warmup_status = new_status;
}

void SetRPCWarmupFinished()
{
    std::lock_guard lock{g_rpc_warmup_lock};
    Assert(fRPCInWarmup);
    fRPCInWarmup = false;
}

bool RPCIsInWarmup(std::string* out_status)
{
    std::lock_guard lock{g_rpc_warmup_lock};
    if (out_status) *out_status = g_rpc_warmup_status;
    return fRPCInWarmup;
}

bool IsDeprecatedRPCEnabled(const std::string& method)
{
    const std::vector<std::string> enabled{g_args.GetArgs("-deprecatedrpc")};
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}
