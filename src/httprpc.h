// The JSON-RPC endpoint over HTTP: POST to "/" or "/wallet/<name>", Basic
// authentication against salted HMAC-SHA-256 credentials built once at
// start-up (the cookie or -rpcuser/-rpcpassword, then every -rpcauth),
// per-user method whitelists, single requests and batches run through the
// command table, and the HTTP status chosen from the outcome.
//
// StartHTTPRPC runs once, before the server serves; afterwards the
// credentials and whitelists are only read, by the HTTP workers, unlocked.
#ifndef VELTRIX_HTTPRPC_H
#define VELTRIX_HTTPRPC_H

#include <any>
#include <string>

class HTTPRequest;
class UniValue;
class JSONRPCRequest;

// Builds the credentials and registers the handlers; false (nothing
// registered) on an invalid -rpccookieperms or -rpcauth or a failed cookie.
bool StartHTTPRPC(const std::any& context);
void InterruptHTTPRPC();
// Unregisters the handlers; credentials and the cookie stay.
void StopHTTPRPC();

// The request handler of both paths.
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
// Error reply with status 400 (-32600), 404 (-32601) or 500 (all others).
void JSONRPCHttpErrorReply(HTTPRequest* req, UniValue objError, const JSONRPCRequest& jreq);

// Whether the Authorization header value authenticates; fills user_out with
// the decoded user name whenever it has one.
bool RPCAuthorized(const std::string& auth_header, std::string& user_out);

#endif // VELTRIX_HTTPRPC_H
