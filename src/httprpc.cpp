/*
 * Answers JSON-RPC calls that arrive as HTTP POST requests. StartHTTPRPC first fills the
 * credential list and the whitelists, then registers HTTPReq_JSONRPC with the HTTP server, whose
 * workers call it. A request has to pass the method check, the login check and the user's
 * whitelist before JSONRPCExec runs anything. Errors thrown while a request is parsed or run
 * become JSON error objects: through JSONRPCHttpErrorReply for a single request, or inside the
 * reply array for a batch entry.
 */
#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <json/univalue.h>
#include <logging.h>
#include <netaddress.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace {

// Every 401 carries it.
constexpr std::string_view WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};
// The worker sleeps this long before it sends the 401, so one worker gets through at most four
// failed logins per second (1000 / 250).
constexpr auto FAILED_LOGIN_DELAY{std::chrono::milliseconds{250}};

// One accepted login. The password itself is not kept, only the salt and the HMAC it must
// reproduce.
struct RpcCredential {
    std::string user;
    // Its characters are the HMAC key; never hex-decoded.
    std::string salt;
    // Lower-case hex HMAC-SHA-256(salt, password).
    std::string hash;
};

// Searched in order by CheckUserAuthorized. One user name may appear several times with different
// passwords.
std::vector<RpcCredential> g_rpc_credentials;
// Allowed methods by user name. A user present with an empty set may call nothing; a user who is
// absent falls under g_rpc_whitelist_default.
std::map<std::string, std::set<std::string>> g_rpc_whitelist;
// When true, a user without a whitelist entry is refused with 403.
bool g_rpc_whitelist_default{false};

// Takes time depending only on a's length; b empty matches only an empty a.
bool TimingResistantEqual(std::string_view a, std::string_view b)
{
    // Also keeps the modulo below from dividing by zero.
    if (b.empty()) return a.empty();
    // A length difference is recorded here instead of returning early. The index into b wraps
    // around, so a longer a never reads past b's end; the nonzero accumulator already settles the
    // result as false.
    size_t accumulator{a.size() ^ b.size()};
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |= size_t(a[i] ^ b[i % b.size()]);
    }
    return accumulator == 0;
}

// The 32-byte digest becomes 64 lower-case hex characters, the form in which RpcCredential::hash
// is compared.
std::string HmacHex(std::string_view salt, std::string_view password)
{
    unsigned char out[CHMAC_SHA256::OUTPUT_SIZE];
    CHMAC_SHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(out);
    return HexStr(out);
}

bool CheckUserAuthorized(std::string_view user, std::string_view pass)
{
    for (const auto& credential : g_rpc_credentials) {
        // A match on the name alone does not end the search: if the password fails, a later
        // credential with the same name still gets its turn.
        if (!TimingResistantEqual(credential.user, user)) continue;
        if (TimingResistantEqual(HmacHex(credential.salt, pass), credential.hash)) return true;
    }
    return false;
}

// Collects the logins and then the whitelists from the arguments. A false return makes
// StartHTTPRPC stop before it registers a handler.
bool InitRPCAuthentication()
{
    // Built anew on every start; a process normally starts once.
    g_rpc_credentials.clear();
    g_rpc_whitelist.clear();
    std::string user;
    std::string pass;

    // An empty -rpcpassword selects the cookie, even if -rpcuser is set; -rpcuser is read only in
    // the other branch.
    if (g_args.GetArg("-rpcpassword", "").empty()) {
        std::optional<fs::perms> cookie_perms{};
        if (const auto perm_opt{g_args.GetArg("-rpccookieperms")}) {
            cookie_perms = InterpretPermString(*perm_opt);
            if (!cookie_perms) {
                LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.\n",
                         SanitizeString(*perm_opt));
                return false;
            }
        }
        switch (GenerateAuthCookie(cookie_perms, user, pass)) {
        case GenerateAuthCookieResult::FAILED:
            return false;
        // Not an error: start-up goes on, and logins can still come from -rpcauth.
        case GenerateAuthCookieResult::SKIPPED:
            LogInfo("RPC authentication cookie file generation is disabled.");
            break;
        case GenerateAuthCookieResult::CREATED:
            LogInfo("Using random cookie authentication.");
            break;
        }
    } else {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. "
                   "It is recommended that locally-run instances switch to cookie-based auth, or otherwise to use "
                   "hashed rpcauth credentials. See share/rpcauth in the source directory for more information.");
        user = g_args.GetArg("-rpcuser", "");
        pass = g_args.GetArg("-rpcpassword", "");
    }

    // With both strings empty no credential is added, so an empty name with an empty password does
    // not become a login.
    if (!user.empty() || !pass.empty()) {
        // 16 random bytes give a salt of 32 hex characters, and those characters, not the bytes,
        // are the HMAC key. The salt is drawn anew on each start.
        unsigned char salt_bytes[16];
        GetStrongRandBytes(salt_bytes);
        const std::string salt{HexStr(salt_bytes)};
        g_rpc_credentials.push_back({user, salt, HmacHex(salt, pass)});
    }

    if (!g_args.GetArgs("-rpcauth").empty()) {
        LogInfo("Using rpcauth authentication.\n");
        for (const std::string& rpcauth : g_args.GetArgs("-rpcauth")) {
            std::vector<std::string> fields{util::Split(rpcauth, ":")};
            // Expected form is user:salt$hash. "alice:ab$cd" splits into {alice, ab$cd} and then
            // {ab, cd}. Both sizes are checked before the parts are used, and one malformed entry
            // fails the whole start-up.
            const std::vector<std::string> salt_hmac{util::Split(fields.back(), "$")};
            if (fields.size() != 2 || salt_hmac.size() != 2) {
                LogWarning("Invalid -rpcauth argument.");
                return false;
            }
            g_rpc_credentials.push_back({fields[0], salt_hmac[0], salt_hmac[1]});
        }
    }

    // Unless set explicitly, the default follows from use: once any -rpcwhitelist is given, users
    // without an entry are refused; with none given, nobody is restricted.
    g_rpc_whitelist_default = g_args.GetBoolArg("-rpcwhitelistdefault", !g_args.GetArgs("-rpcwhitelist").empty());
    for (const std::string& whitelist : g_args.GetArgs("-rpcwhitelist")) {
        const auto pos{whitelist.find(':')};
        const std::string user_name{whitelist.substr(0, pos)};
        // Must be asked before operator[] below, which creates the entry.
        const bool existing{g_rpc_whitelist.contains(user_name)};
        std::set<std::string>& allowed{g_rpc_whitelist[user_name]};
        // An entry without a colon names a user but no methods. If it is the user's first entry,
        // the new set stays empty and blocks every call.
        if (pos != std::string::npos) {
            const std::vector<std::string> pieces{util::Split(whitelist.substr(pos + 1), ", ")};
            std::set<std::string> new_set(pieces.begin(), pieces.end());
            // Repeated entries for a user narrow the list, they do not extend it: {a, b} followed
            // by {b, c} leaves {b}. std::set keeps both ranges sorted, as set_intersection
            // requires.
            if (existing) {
                std::set<std::string> both;
                std::set_intersection(allowed.begin(), allowed.end(), new_set.begin(), new_set.end(),
                                      std::inserter(both, both.end()));
                new_set = std::move(both);
            }
            allowed = std::move(new_set);
        }
    }
    return true;
}

// Binds a copy of the context into the handler. The path remainder is dropped because
// HTTPReq_JSONRPC takes the full URI from the request.
HTTPRequestHandler MakeHandler(const std::any& context)
{
    return [context](HTTPRequest* req, const std::string&) { return HTTPReq_JSONRPC(context, req); };
}

} // namespace

bool RPCAuthorized(const std::string& auth_header, std::string& user_out)
{
    if (!auth_header.starts_with("Basic ")) return false;
    // 6 is the length of "Basic ".
    const std::string_view b64{util::TrimStringView(std::string_view{auth_header}.substr(6))};
    const auto decoded{DecodeBase64(b64)};
    if (!decoded) return false;
    const std::string user_pass(decoded->begin(), decoded->end());
    // The first colon separates the two parts, so a password may contain colons: "alice:x:y" is
    // user alice with password x:y.
    const auto colon{user_pass.find(':')};
    if (colon == std::string::npos) return false;
    user_out = user_pass.substr(0, colon);
    return CheckUserAuthorized(user_out, std::string_view{user_pass}.substr(colon + 1));
}

void JSONRPCHttpErrorReply(HTTPRequest* req, UniValue objError, const JSONRPCRequest& jreq)
{
    // Read first, because objError is moved into the reply below.
    const int code{objError.find_value("code").get_int<int>()};
    int status{500};
    if (code == RPC_ERR_INVALID_REQUEST) {
        status = 400;
    } else if (code == RPC_ERR_NO_METHOD) {
        status = 404;
    }
    const std::string reply{JSONRPCReplyObj(UniValue{}, std::move(objError), jreq.id, jreq.json_version).write() + "\n"};
    req->WriteHeader("Content-Type", "application/json");
    req->WriteReply(status, reply);
}

// Each return below comes after a reply has been written. Since WriteReply gives up the request
// handle, nothing may be read from req after it.
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetRequestMethod() != HTTPRequest::POST) {
        req->WriteReply(405, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_auth, auth_header]{req->GetHeader("authorization")};
    if (!has_auth) {
        req->WriteHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->WriteReply(401);
        return false;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peer_address = req->GetPeer().ToStringAddrPort();
    if (!RPCAuthorized(auth_header, jreq.auth_user)) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s\n", jreq.peer_address);
        // Bounds the guessing rate of one worker.
        UninterruptibleSleep(FAILED_LOGIN_DELAY);
        req->WriteHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->WriteReply(401);
        return false;
    }

    try {
        UniValue valRequest;
        if (!valRequest.read(req->ReadBody())) throw JSONRPCError(RPC_ERR_PARSE, "Parse error");
        jreq.uri = req->GetURI();

        // The authenticated name selects the whitelist, so this has to follow RPCAuthorized.
        const auto whitelist{g_rpc_whitelist.find(jreq.auth_user)};
        const bool user_has_whitelist{whitelist != g_rpc_whitelist.end()};
        if (!user_has_whitelist && g_rpc_whitelist_default) {
            LogWarning("RPC User %s not allowed to call any methods\n", SanitizeString(jreq.auth_user));
            req->WriteReply(403);
            return false;
        }
        // Dereferences the iterator, so call it only when user_has_whitelist is true.
        const auto allowed{[&](const std::string& method) { return whitelist->second.contains(method); }};

        UniValue reply;
        if (valRequest.is_object()) {
            jreq.parse(valRequest);
            if (user_has_whitelist && !allowed(jreq.method)) {
                LogWarning("RPC User %s not allowed to call method %s\n", SanitizeString(jreq.auth_user),
                           SanitizeString(jreq.method));
                req->WriteReply(403);
                return false;
            }
            // What JSONRPCExec or parse throws here reaches the outer catch, which answers with an
            // HTTP error status.
            reply = JSONRPCExec(jreq, jreq.json_version == JSONRPCDialect::V2_0);
            if (jreq.IsOneWay()) {
                req->WriteReply(204);
                return true;
            }
        } else if (valRequest.is_array()) {
            // The whole batch is checked before any of it runs. If the third of three methods is
            // forbidden, the first two are not executed either and the reply is a single 403.
            if (user_has_whitelist) {
                for (size_t i = 0; i < valRequest.size(); ++i) {
                    if (!valRequest[i].is_object()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Invalid Request object");
                    // The first "method" member, as parse() reads it.
                    const std::string& method{valRequest[i].find_value("method").get_str()};
                    if (!allowed(method)) {
                        LogWarning("RPC User %s not allowed to call method %s\n", SanitizeString(jreq.auth_user),
                                   SanitizeString(method));
                        req->WriteReply(403);
                        return false;
                    }
                }
            }
            reply = UniValue{UniValue::VType::Array};
            for (size_t i = 0; i < valRequest.size(); ++i) {
                // jreq is reused for all entries. Without this reset an entry that fails in
                // parse() could be answered with the id and version of the one before it.
                jreq.id = UniValue{};
                jreq.json_version = JSONRPCDialect::LEGACY;
                UniValue response;
                // A failing entry yields its own error object and the loop continues, so the batch
                // as a whole still gets status 200.
                try {
                    jreq.parse(valRequest[i]);
                    response = JSONRPCExec(jreq, true);
                } catch (UniValue& e) {
                    response = JSONRPCReplyObj(UniValue{}, std::move(e), jreq.id, jreq.json_version);
                } catch (const std::exception& e) {
                    response = JSONRPCReplyObj(UniValue{}, JSONRPCError(RPC_ERR_PARSE, e.what()), jreq.id,
                                               jreq.json_version);
                }
                // Three entries of which one is one-way give an array of two replies.
                if (!jreq.IsOneWay()) reply.push_back(std::move(response));
            }
            // Only a non-empty batch made up of one-way calls gets 204; an empty batch falls
            // through and is answered with an empty array.
            if (valRequest.size() > 0 && reply.size() == 0) {
                req->WriteReply(204);
                return true;
            }
        } else {
            throw JSONRPCError(RPC_ERR_PARSE, "Top-level object parse error");
        }

        req->WriteHeader("Content-Type", "application/json");
        req->WriteReply(200, reply.write() + "\n");
    } catch (UniValue& e) {
        JSONRPCHttpErrorReply(req, std::move(e), jreq);
        return false;
    } catch (const std::exception& e) {
        JSONRPCHttpErrorReply(req, JSONRPCError(RPC_ERR_PARSE, e.what()), jreq);
        return false;
    }
    return true;
}

// Credentials come first, so that no handler can run against an unfilled list.
bool StartHTTPRPC(const std::any& context)
{
    LogDebug(VeltrixLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication()) return false;

    // Exact, because as a prefix "/" would match every path.
    RegisterHTTPHandler("/", true, MakeHandler(context));
    // "/wallet/<name>" reaches the same handler in a build with the wallet.
    if (g_wallet_init_interface.HasWalletSupport()) RegisterHTTPHandler("/wallet/", false, MakeHandler(context));
    // InitHTTPServer must have succeeded earlier, as it creates the event base.
    Assert(EventBase());
    return true;
}

// Only logs; InterruptHTTPServer is what turns new requests away.
void InterruptHTTPRPC() { LogDebug(VeltrixLog::RPC, "Interrupting HTTP RPC server\n"); }

void StopHTTPRPC()
{
    LogDebug(VeltrixLog::RPC, "Stopping HTTP RPC server\n");
    // Prefix and exact flag must equal those used in StartHTTPRPC, or the entry is not found and
    // stays registered.
    UnregisterHTTPHandler("/", true);
    if (g_wallet_init_interface.HasWalletSupport()) UnregisterHTTPHandler("/wallet/", false);
}
