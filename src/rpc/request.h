// One JSON-RPC call in memory, the error and reply objects of the two reply
// dialects, the client's batch reordering, and the authentication cookie.
//
// Error objects travel as thrown UniValue values, not std::exception: catch
// sites tell them from every other failure by that type.
//
// Thread-safety: the request functions touch no shared state but the -logips
// flag and the logger. The cookie functions run on the start-up and shutdown
// threads only.
#ifndef VELTRIX_RPC_REQUEST_H
#define VELTRIX_RPC_REQUEST_H

#include <json/univalue.h>
#include <util/fs.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

enum class JSONRPCDialect { LEGACY = 0, V2_0 = 1 };

// {"code": code, "message": message}.
UniValue JSONRPCError(int code, const std::string& message);
UniValue JSONRPCReplyObj(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCDialect dialect);
// What a client sends: method, params, id, "jsonrpc": "2.0".
UniValue JSONRPCRequestObj(const std::string& method, const UniValue& params, const UniValue& id);
// Puts the replies of a batch numbered 0..n-1 back in request order; throws
// std::runtime_error (or UniValue::type_error for a non-number id).
std::vector<UniValue> JSONRPCProcessBatchReply(const UniValue& in);

class JSONRPCRequest
{
public:
    enum Mode { EXECUTE = 0, HELP = 1, ARG_MAP = 2 };

    std::optional<UniValue> id{UniValue{}};
    std::string method;
    UniValue params;
    Mode mode{EXECUTE};
    std::string uri;
    std::string auth_user;
    std::string peer_address;
    std::any context;
    JSONRPCDialect json_version{JSONRPCDialect::LEGACY};

    // Fills id, json_version, method and params; throws a -32600 error
    // object. Of a repeated member the first occurrence counts.
    void parse(const UniValue& val_request);
    // A JSON-RPC 2.0 notification: run, but no reply is sent.
    bool IsOneWay() const { return !id.has_value() && json_version == JSONRPCDialect::V2_0; }
};

enum class GenerateAuthCookieResult { SKIPPED = 0, FAILED = 1, CREATED = 2 };

// Set once this process has written the cookie; only such a cookie is
// removed at shutdown.
extern bool g_cookie_written;

// -rpccookiefile (default ".cookie") under the network data directory, with
// ".tmp" appended when temp; empty when the cookie is disabled.
fs::path AuthCookiePath(bool temp = false);
// Writes "__cookie__:<64 hex>" through "<path>.tmp", created 0600, then
// renamed into place; perms, when given, replace the final file's bits. On
// any failure after the temporary file exists, both files are removed.
GenerateAuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& cookie_perms, std::string& user,
                                            std::string& password);
// True without text when the cookie is disabled; false when unreadable.
bool ReadAuthCookie(std::string* cookie_out);
// Removes the cookie only when this process wrote it; never throws.
void DeleteAuthCookie();

#endif // VELTRIX_RPC_REQUEST_H
