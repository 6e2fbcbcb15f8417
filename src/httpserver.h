// The node's embedded HTTP server on the RPC port, on libevent's evhttp.
// One event-loop thread ("http") parses requests, checks the client against
// the allow list (loopback plus -rpcallowip) and the method, finds the
// handler by path and queues a work item; the "http" pool's workers run the
// handlers. Replies are handed back to the event thread, which alone sends.
// A request tracker counts open requests per connection so that stopping
// waits for them. One server per process; its state is module-wide.
//
// Start-up: InitHTTPServer, handler registrations, StartHTTPServer.
// Shutdown: InterruptHTTPServer, unregistrations, StopHTTPServer.
//
// Locks: the handler lock is taken before the pool's lock, never after it;
// the tracker's lock is never held with another.
#ifndef VELTRIX_HTTPSERVER_H
#define VELTRIX_HTTPSERVER_H

#include <netaddress.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {
class SignalInterrupt;
} // namespace util

struct evhttp_request;
struct event_base;
struct event;

// Limits set on the library; larger requests never reach a handler.
inline constexpr int MAX_HEADERS_SIZE{8192};
inline constexpr int MAX_SIZE{0x02000000};

inline constexpr int DEFAULT_HTTP_THREADS{16};
inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};
inline constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};

// Binds the listeners and sets up the library; false on a configuration or
// bind failure (the reason is logged or shown). interrupt is the node's
// shutdown signal, handed to every request.
bool InitHTTPServer(const util::SignalInterrupt& interrupt);
void StartHTTPServer();
// New requests get the library's 503 page; queued work still runs.
void InterruptHTTPServer();
// Finishes queued work, closes the listeners, waits for open requests, frees
// the library objects and joins the event thread. Safe without Init.
void StopHTTPServer();

// Switches the library's debug logging for all kinds on or off.
void UpdateHTTPServerLogging(bool enable);

class HTTPRequest;

// (request, rest of the path after the prefix) -> ignored result.
using HTTPRequestHandler = std::function<bool(HTTPRequest* req, const std::string&)>;

// Registration order is lookup order; duplicates are kept.
void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler);
// Removes the first entry with this prefix and flag, if any.
void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch);

// The event base, or null outside InitHTTPServer .. StopHTTPServer.
struct event_base* EventBase();

// One received request, handed to a handler, which writes exactly one reply.
// A request released without a reply is answered 500 "Unhandled request".
// One thread at a time; WriteReply may run on any thread.
class HTTPRequest
{
private:
    struct evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent;

public:
    explicit HTTPRequest(struct evhttp_request* req, const util::SignalInterrupt& interrupt, bool replySent = false);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    enum RequestMethod {
        UNKNOWN,
        GET,
        POST,
        HEAD,
        PUT
    };

    // The target as received: path and query, not decoded.
    std::string GetURI() const;
    // The default (invalid) service once the connection is gone.
    CService GetPeer() const;
    RequestMethod GetRequestMethod() const;
    std::optional<std::string> GetQueryParameter(const std::string& key) const;
    // Names compared without regard to ASCII case; the first of that name.
    std::pair<bool, std::string> GetHeader(const std::string& hdr) const;
    // The whole body, once: a second call gives the empty string.
    std::string ReadBody();

    void WriteHeader(const std::string& hdr, const std::string& value);
    // Only once per request (fatal otherwise).
    void WriteReply(int nStatus, std::string_view reply = "")
    {
        WriteReply(nStatus, std::as_bytes(std::span{reply}));
    }
    void WriteReply(int nStatus, std::span<const std::byte> reply);
    bool IsReplySent() const { return replySent; }
};

// "unknown", "GET", "POST", "HEAD", "PUT".
std::string RequestMethodString(HTTPRequest::RequestMethod m);

// The value of the first query pair whose key equals key exactly (values
// percent-decoded, '+' as space). Throws std::runtime_error when the library
// refuses the URI.
std::optional<std::string> GetQueryParameterFromUri(const char* uri, const std::string& key);

// A one-shot callback run on the event thread; Trigger() from any thread.
class HTTPEvent
{
public:
    HTTPEvent(struct event_base* base, bool deleteWhenTriggered, const std::function<void()>& handler);
    ~HTTPEvent();
    HTTPEvent(const HTTPEvent&) = delete;
    HTTPEvent& operator=(const HTTPEvent&) = delete;

    void Trigger(struct timeval* tv);

    bool deleteWhenTriggered;
    std::function<void()> handler;

private:
    struct event* ev;
};

#endif // VELTRIX_HTTPSERVER_H
