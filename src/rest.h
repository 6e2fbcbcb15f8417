// The REST interface: unauthenticated, read-only access over the node's HTTP
// server to blocks, block parts, transactions, headers, block filters, chain
// and deployment information, the mempool and unspent outputs, in binary,
// hex or JSON as the path's suffix asks.
//
// Every path, query and body comes from whoever reaches the port: each
// request gets exactly one answer (an exact status and text), and no request
// costs more than its answer (at most 15 outpoints, 2000 headers).
//
// StartREST registers the 14 prefix handlers (while RPC is still warming up,
// before the server's threads start); StopREST removes them. The handlers run
// on the HTTP workers, hold no state of their own and take cs_main only for
// block-index lookups and chain walks (with the mempool lock after it for the
// mempool-aware unspent-output query).
#ifndef VELTRIX_REST_H
#define VELTRIX_REST_H

#include <any>
#include <cstddef>
#include <string>

// The most headers (and filter headers) one request may ask for.
inline constexpr size_t REST_MAX_HEADERS{2000};
// The most outpoints one unspent-output query may ask for.
inline constexpr size_t REST_MAX_OUTPOINTS{15};

enum class RESTFormat {
    NONE,
    BINARY,
    HEX,
    JSON,
};

// context holds a node::NodeContext pointer.
void StartREST(const std::any& context);
void InterruptREST();
void StopREST();

// Sets param to the path without its query string and without a known
// suffix; an unknown suffix stays attached and the format is NONE.
RESTFormat ParseRESTFormat(std::string& param, const std::string& strReq);
// ".bin, .hex, .json"
std::string AvailableRESTFormats();

#endif // VELTRIX_REST_H
