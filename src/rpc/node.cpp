// Node control commands (memory, logging, index status) and the test-only
// commands for the mock clock, the scheduler and the echo path.
#include <chainparams.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The largest whole second whose count of nanoseconds fits in an int64_t.
constexpr int64_t MAX_MOCK_TIME{9223372036};

// Moves the clock of the node and then of its chain clients. The handler takes one number, refuses
// it off a mockable chain or out of range, and returns a null result on success.
RPCHelpMan setmocktime()
{
    return RPCHelpMan{
        "setmocktime",
        "Set the local time to given timestamp (-regtest only)\n",
        {
            {"timestamp", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             EPOCH_TIME_TEXT + "\nPass 0 to go back to using the system time."},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The chain is tested before the lock is taken or the argument read, so a call on
            // another chain fails without waiting for cs_main and without touching the clock.
            if (!Params().IsMockableChain()) {
                throw std::runtime_error("setmocktime is for regression testing (-regtest mode) only");
            }
            // Held so that no block is validated half under the old time.
            LOCK(cs_main);
            // get_int throws when the value is not an integer that fits in 64 bits, so a fraction
            // or an oversized number is refused before the range test.
            const int64_t time{request.params[0].get_int<int64_t>()};
            // Zero passes because it means a return to the system time. At the top end, 9223372036
            // seconds is 9223372036000000000 ns, just under the int64_t limit of
            // 9223372036854775807; one second more would overflow on conversion to nanoseconds.
            if (time < 0 || time > MAX_MOCK_TIME) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   tinyformat::format("Mocktime must be in the range [0, %s], not %s.", MAX_MOCK_TIME, time));
            }
            // The node's own clock is set first, then the same value goes to each client in list
            // order. cs_main stays held across the whole sequence, since the lock lasts to the end
            // of the handler.
            SetMockTime(time);
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            for (const auto& client : node_context.chain_client_list) client->setMockTime(time);
            return UniValue{};
        }};
}

// Makes scheduled work come due early, by shifting the schedulers rather than the clock that
// setmocktime sets. The node's scheduler moves first, then those of the clients that have one of
// their own.
RPCHelpMan mockscheduler()
{
    return RPCHelpMan{
        "mockscheduler",
        "Bump the scheduler into the future (-regtest only)\n",
        {
            {"delta_time", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "Number of seconds to forward the scheduler into the future."},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (!Params().IsMockableChain()) {
                throw std::runtime_error("mockscheduler is for regression testing (-regtest mode) only");
            }
            const int64_t delta{request.params[0].get_int<int64_t>()};
            // A delta of zero or below is refused, so the scheduler can't be moved backwards or
            // left in place; 1 and 3600 themselves are accepted. The failure is a plain
            // runtime_error, where setmocktime reports a bad range with RPC_ERR_PARAMETER.
            if (delta < 1 || delta > 3600) {
                throw std::runtime_error("delta_time must be between 1 and 3600 seconds (1 hr)");
            }
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            // CHECK_NONFATAL throws on a null pointer instead of ending the process, so a node
            // without a scheduler yields an error reply, not a null dereference.
            CScheduler& scheduler{*CHECK_NONFATAL(node_context.scheduler)};
            scheduler.MockForward(std::chrono::seconds{delta});
            // Waits until the validation callbacks queued so far have run, so their effects are in
            // place before the clients are moved and before the caller gets its reply. It blocks
            // on the queue, so cs_main must not be held here; the handler takes no lock of its
            // own.
            CHECK_NONFATAL(node_context.validation_signals)->SyncWithValidationInterfaceQueue();
            // A client started on a scheduler already moved would move it a
            // second time; each scheduler moves once.
            std::set<const CScheduler*> moved{&scheduler};
            for (const auto& client : node_context.chain_client_list) {
                const CScheduler* own{client->scheduler()};
                // insert reports false for a scheduler already in the set, which starts out
                // holding the node's own. With two clients sharing scheduler S and a third on the
                // node's scheduler, the first client moves S and the other two are skipped. A
                // client that returns null has nothing to move.
                if (!own || !moved.insert(own).second) continue;
                client->schedulerMockForward(std::chrono::seconds{delta});
            }
            return UniValue{};
        }};
}

// Picks one report by the mode string; the declared default makes a call without arguments the
// same as one with "stats". The figures cover the locked page pool, not the whole heap.
RPCHelpMan getmemoryinfo()
{
    return RPCHelpMan{
        "getmemoryinfo",
        "Returns an object containing information about memory usage.\n",
        {
            {"mode", RPCArg::Type::STR, RPCArg::Default{"stats"},
             "determines what kind of information is returned.\n"
             "  - \"stats\" returns general statistics about memory usage in the daemon.\n"
             "  - \"mallocinfo\" returns an XML string describing low-level heap state (only available if compiled "
             "with glibc)."},
        },
        {
            RPCResult{"mode \"stats\"",
                      RPCResult::Type::OBJ,
                      "",
                      "",
                      {
                          {RPCResult::Type::OBJ,
                           "locked",
                           "Information about locked memory manager",
                           {
                               {RPCResult::Type::NUM, "used", "Number of bytes used"},
                               {RPCResult::Type::NUM, "free", "Number of bytes available in current arenas"},
                               {RPCResult::Type::NUM, "total", "Total number of bytes managed"},
                               {RPCResult::Type::NUM, "locked",
                                "Amount of bytes that succeeded locking. If this number is smaller than total, "
                                "locking pages failed at some point and key data could be swapped to disk."},
                               {RPCResult::Type::NUM, "chunks_used", "Number allocated chunks"},
                               {RPCResult::Type::NUM, "chunks_free", "Number unused chunks"},
                           }},
                      }},
            RPCResult{"mode \"mallocinfo\"", RPCResult::Type::STR, "", /*optional=*/false, "\"<malloc version=\"1\">...\""},
        },
        RPCExamples{HelpExampleCli("getmemoryinfo", "") + HelpExampleRpc("getmemoryinfo", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // ArgValue fills in the declared default when the argument is left out, so no separate
            // null test is needed. The copy into a std::string allows the concatenation in the
            // last error message.
            const std::string mode{self.ArgValue<std::string_view>("mode")};
            if (mode == "stats") {
                // One call fetches all the counters, so the fields below come from a single
                // snapshot rather than from separate reads of a pool that other threads may be
                // using.
                const LockedPool::Stats stats{LockedPoolManager::Instance().stats()};
                UniValue locked{UniValue::VType::Object};
                locked.push_kv("used", uint64_t{stats.used});
                locked.push_kv("free", uint64_t{stats.free});
                locked.push_kv("total", uint64_t{stats.total});
                // This inner "locked" is a byte count, while the outer key of the same name holds
                // the whole object. A reader reaches the count as result.locked.locked.
                locked.push_kv("locked", uint64_t{stats.locked});
                locked.push_kv("chunks_used", uint64_t{stats.chunks_used});
                locked.push_kv("chunks_free", uint64_t{stats.chunks_free});
                UniValue result{UniValue::VType::Object};
                result.push_kv("locked", std::move(locked));
                return result;
            }
            if (mode == "mallocinfo") throw JSONRPCError(RPC_ERR_PARAMETER, "mallocinfo mode not available");
            // Modes are compared exactly, case included, so "Stats" ends here. The rejected text
            // is echoed back to help the caller spot a typing error.
            throw JSONRPCError(RPC_ERR_PARAMETER, "unknown mode " + mode);
        }};
}

// Every name is checked before any is applied, so a bad name leaves the
// mask as it was.
void CheckLogCategories(const UniValue& names)
{
    // An empty array passes, as there is nothing to check. get_str throws on an element that isn't
    // a string, so a wrong type also fails here, before the mask is touched. The flag is needed
    // just to call the lookup; its value is dropped.
    for (const UniValue& name : names.get_values()) {
        const std::string& text{name.get_str()};
        VeltrixLog::LogFlags flag;
        if (!GetLogCategory(flag, text)) throw JSONRPCError(RPC_ERR_PARAMETER, "unknown logging category " + text);
    }
}

// Changes the category mask from two optional lists and then reports the state of the categories.
// A call with neither list is a pure query, since the steps that change the mask are skipped.
RPCHelpMan logging()
{
    return RPCHelpMan{
        "logging",
        "Gets and sets the logging configuration.\n"
        "When called without an argument, returns the list of categories with status that are currently being debug "
        "logged or not.\n"
        "When called with arguments, adds or removes categories from debug logging and return the lists above.\n"
        "The arguments are evaluated in order \"include\", \"exclude\".\n"
        "If an item is both included and excluded, it will thus end up being excluded.\n"
        "The valid logging categories are: " +
            LogInstance().LogCategoriesString() +
            "\n"
            "In addition, the following are available as category names with special meanings:\n"
            "  - \"all\",  \"1\" : represent all logging categories.\n",
        {
            {"include",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "The categories to add to debug logging",
             {
                 {"include_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"},
             }},
            {"exclude",
             RPCArg::Type::ARR,
             RPCArg::Optional::OMITTABLE,
             "The categories to remove from debug logging",
             {
                 {"exclude_category", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "the valid logging category"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ_DYN,
                  "",
                  "keys are the logging categories, and values indicates its status",
                  {
                      {RPCResult::Type::BOOL, "category", "if being debug logged or not. false:inactive, true:active"},
                  }},
        RPCExamples{HelpExampleCli("logging", "\"[\\\"all\\\"]\" \"[\\\"http\\\"]\"") +
                    HelpExampleRpc("logging", "[\"all\"], [\"libevent\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            VeltrixLog::Logger& logger{LogInstance()};
            // Taken before any change, so that the comparison further down can tell whether this
            // call switched the libevent category.
            const uint64_t before{logger.GetCategoryMask()};
            const UniValue& include{request.params[0]};
            const UniValue& exclude{request.params[1]};
            // A parameter that was left out reads as null, not as an array, and is skipped. Both
            // lists are checked before either is applied; otherwise a bad name in exclude would be
            // found after include had already taken effect.
            if (include.is_array()) CheckLogCategories(include);
            if (exclude.is_array()) CheckLogCategories(exclude);
            if (include.is_array()) {
                for (const UniValue& name : include.get_values()) logger.EnableCategory(name.get_str());
            }
            // Exclusion must run second for it to win. With include ["all"] and exclude ["http"],
            // the first loop sets all the bits and this one clears http, leaving the rest on; in
            // the reverse order http would end up enabled.
            if (exclude.is_array()) {
                for (const UniValue& name : exclude.get_values()) logger.DisableCategory(name.get_str());
            }
            const uint64_t after{logger.GetCategoryMask()};
            // XOR leaves a bit set where the two masks differ: 0101 before and 0110 after give
            // 0011, so the two lowest bits changed. The HTTP server is told only if the libevent
            // bit is among them, because that library keeps a debug logging setting of its own
            // outside this mask.
            if ((before ^ after) & VeltrixLog::LIBEVENT) {
                UpdateHTTPServerLogging(logger.WillLogCategory(VeltrixLog::LIBEVENT));
            }
            UniValue result{UniValue::VType::Object};
            // The list is read after the changes, so the reply shows the resulting state and not
            // the requested one.
            for (const auto& category : logger.LogCategoriesList()) {
                result.push_kv(category.category, category.active);
            }
            return result;
        }};
}

// Adds one index to the result under its own name, or leaves the result alone when the filter
// names another index. getindexinfo calls it once per running index with the same result object,
// which builds up the reply.
void AddIndexSummary(UniValue& result, const IndexSummary& summary, std::string_view filter)
{
    // An empty filter lets any summary through. Otherwise the names must match in full: "txindex"
    // doesn't match a longer name that begins with it.
    if (!filter.empty() && filter != summary.name) return;
    UniValue entry{UniValue::VType::Object};
    entry.push_kv("synced", summary.synced);
    entry.push_kv("best_block_height", summary.best_block_height);
    UniValue member{UniValue::VType::Object};
    member.push_kv(summary.name, std::move(entry));
    // push_kvs copies the members of the wrapper into result, so the wrapper leaves no level of
    // its own: the reply reads {"txindex": {"synced": ..., "best_block_height": ...}}.
    result.push_kvs(std::move(member));
}

// Asks the indices for their summaries and lets AddIndexSummary decide which to keep. A name that
// matches no running index gives an empty object, not an error, so callers must test for the key.
RPCHelpMan getindexinfo()
{
    return RPCHelpMan{
        "getindexinfo",
        "Returns the status of one or all available indices currently running in the node.\n",
        {
            {"index_name", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Filter results for an index with a specific name."},
        },
        RPCResult{RPCResult::Type::OBJ_DYN,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJ,
                       "name",
                       "The name of the index",
                       {
                           {RPCResult::Type::BOOL, "synced", "Whether the index is synced or not"},
                           {RPCResult::Type::NUM, "best_block_height", "The block height to which the index is synced"},
                       }},
                  }},
        RPCExamples{HelpExampleCli("getindexinfo", "") + HelpExampleRpc("getindexinfo", "") +
                    HelpExampleCli("getindexinfo", "txindex") + HelpExampleRpc("getindexinfo", "\"txindex\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const std::string_view filter{self.MaybeArg<std::string_view>("index_name").value_or("")};
            UniValue result{UniValue::VType::Object};
            // The global pointer is null when its index isn't running, so the test must come
            // before GetSummary. The same holds for the next two.
            if (g_transaction_index) AddIndexSummary(result, g_transaction_index->GetSummary(), filter);
            if (g_coin_statistics_index) AddIndexSummary(result, g_coin_statistics_index->GetSummary(), filter);
            if (g_spender_index) AddIndexSummary(result, g_spender_index->GetSummary(), filter);
            // Block filter indices can exist for several filter types, so they are visited through
            // a callback instead of one global pointer. The lambda captures by reference, which is
            // sound because it is used only during this call.
            ForEachBlockFilterIndex(
                [&](const BlockFilterIndex& index) { AddIndexSummary(result, index.GetSummary(), filter); });
            return result;
        }};
}

} // namespace

// Static rather than in the unnamed namespace: the internal-bug report names
// the function as echo(const std::string&).
static RPCHelpMan echo(const std::string& name)
{
    // Builds arg0 to arg9, all optional. Switching off the type check lets numbers, arrays and
    // objects through under the declared string type, which an echo of arbitrary JSON needs.
    std::vector<RPCArg> args;
    for (int i{0}; i < 10; ++i) {
        args.emplace_back("arg" + std::to_string(i), RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "",
                          RPCArgOptions{.no_type_check = true});
    }
    return RPCHelpMan{
        name,
        "Simply echo back the input arguments. This command is for testing.\n"
        "\n"
        "It will return an internal bug report when arg9='trigger_internal_bug' is passed.\n"
        "\n"
        "The difference between echo and echojson is that echojson has argument conversion enabled in the "
        "client-side table in veltrix-cli and the GUI. There is no server-side difference.",
        std::move(args),
        RPCResult{RPCResult::Type::ANY, "", "Returns whatever was passed in"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // With fewer than ten arguments, index 9 reads as null and the check is skipped. The
            // type test must come first because get_str throws on a number or an object, which
            // would turn a legitimate echo into an error.
            if (request.params[9].is_str()) {
                CHECK_NONFATAL(request.params[9].get_str() != "trigger_internal_bug");
            }
            // The reply is the whole parameter array, so even a single argument comes back inside
            // an array.
            return request.params;
        }};
}

// The command table takes functions without parameters, so these two wrappers fix the name. Both
// commands share one handler, which captures nothing and so can't tell them apart.
static RPCHelpMan echo() { return echo("echo"); }
static RPCHelpMan echojson() { return echo("echojson"); }

namespace {

// Sends a string through the echo interface obtained from the node's init object, unlike echo,
// which returns its parameters directly. The result is the bare string, not an array.
RPCHelpMan echoipc()
{
    return RPCHelpMan{
        "echoipc",
        "Echo back the input argument, passing it through a spawned process in a multiprocess build.\n"
        "This command is for testing.\n",
        {
            {"arg", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The string to echo"},
        },
        RPCResult{RPCResult::Type::STR, "echo", "The echoed string."},
        RPCExamples{HelpExampleCli("echo", "\"Hello world\"") + HelpExampleRpc("echo", "\"Hello world\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node_context{EnsureAnyNodeContext(request.context)};
            interfaces::Init& init{*CHECK_NONFATAL(node_context.init_interface)};
            // No program here has an inter-process facility, so the echo
            // object is always the local one.
            std::unique_ptr<interfaces::Echo> local_echo{init.makeEcho()};
            // makeEcho hands over ownership, and the pointer is checked before use so that a null
            // one becomes an error reply. The object lives until the handler returns, after the
            // echoed string has been produced.
            return CHECK_NONFATAL(local_echo)->echo(request.params[0].get_str());
        }};
}

} // namespace

// Adds the commands above to the given table; a new command needs a row here to be reachable
// through it.
void RegisterNodeRPCCommands(CRPCTable& t)
{
    // The array is static because the table is handed the addresses of its elements, which have to
    // stay valid after this function returns. For &echo, the function type the row expects selects
    // the overload without parameters.
    static const CRPCCommand commands[]{
        {"control", &getmemoryinfo},
        {"control", &logging},
        {"util", &getindexinfo},
        {"hidden", &setmocktime},
        {"hidden", &mockscheduler},
        {"hidden", &echo},
        {"hidden", &echojson},
        {"hidden", &echoipc},
    };
    // The loop variable must be a reference: with a copy, &c would point at a temporary that dies
    // at the end of each pass.
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
