/*
 * Runs an HTTP server on libevent, with one thread for the event loop and a pool of workers for
 * the request handlers. On the loop thread http_request_cb screens a request, finds its path
 * handler and queues the work; a worker runs the handler, and HTTPRequest::WriteReply passes the
 * answer back to the loop thread as an event. The life cycle is InitHTTPServer, StartHTTPServer,
 * InterruptHTTPServer, StopHTTPServer, in that order. g_requests counts the open requests so that
 * stopping can wait for their replies before the libevent objects are freed.
 */
#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <logging.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <sync.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/threadpool.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// One route. http_request_cb takes the first entry that matches, in order of registration.
struct HTTPPathHandler {
    HTTPPathHandler(std::string _prefix, bool _exactMatch, HTTPRequestHandler _handler)
        : prefix(std::move(_prefix)), exactMatch(_exactMatch), handler(std::move(_handler))
    {
    }
    std::string prefix;
    bool exactMatch;
    HTTPRequestHandler handler;
};

// Open requests per connection; an entry goes when its count reaches 0.
class HTTPRequestTracker
{
    // Guards m_tracker, which the loop thread changes and the stopping thread waits on.
    std::mutex m_mutex;
    // Signalled when the last entry leaves m_tracker.
    std::condition_variable m_cv;
    // The pointer serves as a key only and is not dereferenced here.
    std::unordered_map<const evhttp_connection*, size_t> m_tracker;

    // The caller must hold m_mutex. The iterator is invalid afterwards.
    void RemoveConnectionInternal(std::unordered_map<const evhttp_connection*, size_t>::iterator it)
    {
        m_tracker.erase(it);
        if (m_tracker.empty()) m_cv.notify_all();
    }

public:
    void AddRequest(evhttp_request* req)
    {
        const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
        std::lock_guard lock{m_mutex};
        // operator[] starts an unknown connection at 0, so its first request makes the count 1.
        ++m_tracker[conn];
    }
    // The entry may be gone already if the connection closed first, hence the tolerant lookup. Two
    // open requests count 2, 1, 0, and at 0 the entry is erased.
    void RemoveRequest(evhttp_request* req)
    {
        const evhttp_connection* conn{Assert(evhttp_request_get_connection(Assert(req)))};
        std::lock_guard lock{m_mutex};
        auto it{m_tracker.find(conn)};
        if (it != m_tracker.end() && it->second > 0) {
            if (--(it->second) == 0) RemoveConnectionInternal(it);
        }
    }
    // Drops the entry whatever its count: a closed connection will not complete its requests, and
    // a leftover count would block WaitForNoConnections forever.
    void RemoveConnection(const evhttp_connection* conn)
    {
        Assert(conn);
        std::lock_guard lock{m_mutex};
        auto it{m_tracker.find(conn)};
        if (it != m_tracker.end()) RemoveConnectionInternal(it);
    }
    size_t CountConnections()
    {
        std::lock_guard lock{m_mutex};
        return m_tracker.size();
    }
    // Waits without a time limit, and returns at once if nothing is tracked. It must not run on
    // the loop thread, because the callbacks that empty the map run there.
    void WaitForNoConnections()
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [this] { return m_tracker.empty(); });
    }
};

// Set at the end of a successful InitHTTPServer and reset by StopHTTPServer. WriteReply creates
// its events on it, so it has to outlive the workers.
struct event_base* eventBase{nullptr};
// Reset to null wherever it is freed, which lets StopHTTPServer tell whether the free is still to
// be done.
struct evhttp* eventHTTP{nullptr};
// Filled by InitHTTPAllowList before the loop thread starts; that thread then only reads it.
std::vector<CSubNet> rpc_allow_subnets;
Mutex g_httppathhandlers_mutex;
std::vector<HTTPPathHandler> pathHandlers; // guarded by g_httppathhandlers_mutex
// The sockets belong to eventHTTP; this list only remembers which ones to close on stop.
std::vector<evhttp_bound_socket*> boundSockets;
// InitHTTPServer replaces it with the -rpcworkqueue value, at least 1.
int g_max_queue_depth{100};
ThreadPool g_threadpool_http("http");
std::thread g_thread_http;
HTTPRequestTracker g_requests;

// 2.1.6 .. 2.1.8 lose a request when the client closes early unless reading
// stays off while it is handled.
bool LibeventNeedsReadToggle()
{
    // Major, minor and patch take one byte each: 2.1.6 is 0x02010600, and 2.1.8 lies below the
    // excluded bound 0x02010900.
    const auto version{event_get_version_number()};
    return version >= 0x02010600 && version < 0x02010900;
}

// One matching subnet is enough; an invalid address is refused before the list is consulted.
bool ClientAllowed(const CNetAddr& netaddr)
{
    if (!netaddr.IsValid()) return false;
    for (const CSubNet& subnet : rpc_allow_subnets) {
        if (subnet.Match(netaddr)) return true;
    }
    return false;
}

bool InitHTTPAllowList()
{
    rpc_allow_subnets.clear();
    rpc_allow_subnets.emplace_back(*LookupHost("127.0.0.1", false), 8);
    rpc_allow_subnets.emplace_back(*LookupHost("::1", false));
    for (const std::string& strAllow : g_args.GetArgs("-rpcallowip")) {
        const CSubNet subnet{LookupSubNet(strAllow)};
        // A bad entry stops start-up instead of being skipped, so the server does not run with a
        // list that differs from the one configured.
        if (!subnet.IsValid()) {
            g_ui_interface.ThreadSafeMessageBox(
                Untranslated(tinyformat::format("Invalid -rpcallowip subnet specification: %s. Valid values are a single IP "
                                       "(e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a "
                                       "network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). "
                                       "RFC4193 is allowed only if -cjdnsreachable=0.",
                                       strAllow)),
                UIInterface::STYLE_ERROR);
            return false;
        }
        rpc_allow_subnets.push_back(subnet);
    }
    std::string strAllowed;
    for (const CSubNet& subnet : rpc_allow_subnets) strAllowed += subnet.ToString() + " ";
    LogDebug(VeltrixLog::HTTP, "Allowing HTTP connections from: %s\n", strAllowed);
    return true;
}

// Runs on the loop thread, so it must not wait for a handler. Each early return has sent its own
// reply.
void http_request_cb(struct evhttp_request* req, void* arg)
{
    const auto& interrupt{*static_cast<const util::SignalInterrupt*>(arg)};

    // Counted before any reply can be sent. The count is taken back when the request completes, or
    // through the close callback if the connection ends first.
    g_requests.AddRequest(req);
    evhttp_request_set_on_complete_cb(req, [](struct evhttp_request* req, void*) { g_requests.RemoveRequest(req); },
                                      nullptr);
    evhttp_connection_set_closecb(
        evhttp_request_get_connection(req),
        [](struct evhttp_connection* conn, void*) { g_requests.RemoveConnection(conn); }, nullptr);

    // Reading stays off until the reply event in WriteReply turns it on again.
    if (LibeventNeedsReadToggle()) {
        evhttp_connection* conn{evhttp_request_get_connection(req)};
        if (conn) {
            bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
            if (bev) bufferevent_disable(bev, EV_READ);
        }
    }
    // Shared with the queued work item, so the request outlives this callback. If the last owner
    // goes without having replied, the destructor sends a 500.
    auto hreq{std::make_shared<HTTPRequest>(req, interrupt)};

    // The library keeps each version number in a char and answers in the
    // request's own version: one that did not fit would give a status line
    // like "HTTP/1.-57" that no client can read.
    if (req->major < 0 || req->minor < 0) {
        LogDebug(VeltrixLog::HTTP, "HTTP request from %s rejected: HTTP version out of range\n",
                 hreq->GetPeer().ToStringAddrPort());
        req->major = 1;
        req->minor = 0;
        hreq->WriteReply(400);
        return;
    }

    // Checked before the path is looked up, so a client outside the list gets 403 whether or not
    // the path exists.
    if (!ClientAllowed(hreq->GetPeer())) {
        LogDebug(VeltrixLog::HTTP, "HTTP request from %s rejected: Client network is not allowed RPC access\n",
                 hreq->GetPeer().ToStringAddrPort());
        hreq->WriteReply(403);
        return;
    }
    if (hreq->GetRequestMethod() == HTTPRequest::UNKNOWN) {
        LogDebug(VeltrixLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n",
                 hreq->GetPeer().ToStringAddrPort());
        hreq->WriteReply(405);
        return;
    }

    // Copied out because the worker still logs it after a reply, when the request handle is no
    // longer available.
    const std::string uri{hreq->GetURI()};
    LogDebug(VeltrixLog::HTTP, "Received a %s request for %s from %s\n", RequestMethodString(hreq->GetRequestMethod()),
             SanitizeString(uri, SAFE_CHARS_URI).substr(0, 100), hreq->GetPeer().ToStringAddrPort());

    // found points into pathHandlers, so the lock is held until the handler has been copied into
    // the work item.
    LOCK(g_httppathhandlers_mutex);
    const HTTPPathHandler* found{nullptr};
    std::string path;
    for (const auto& handler : pathHandlers) {
        // The URI still includes any query string, so an exact "/" does not match "/?a=1". For a
        // prefix match the rest is passed on: "/wallet/abc" against "/wallet/" gives "abc".
        const bool match{handler.exactMatch ? uri == handler.prefix : uri.starts_with(handler.prefix)};
        if (match) {
            found = &handler;
            path = uri.substr(handler.prefix.size());
            break;
        }
    }
    if (!found) {
        hreq->WriteReply(404);
        return;
    }

    // Refuses early instead of letting the queue grow without bound: at a depth of 100, a queue
    // that already holds 100 items gives 503.
    if (g_threadpool_http.WorkQueueSize() >= static_cast<size_t>(g_max_queue_depth)) {
        LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the "
                   "-rpcworkqueue= setting\n");
        hreq->WriteReply(503, "Work queue depth exceeded");
        return;
    }

    // Runs on a worker thread with its own copy of the handler, so it needs no lock and is
    // unaffected if the path is unregistered meanwhile. The catch blocks confine an exception to
    // this one request.
    auto item{[hreq, uri, in_path = std::move(path), fn = found->handler]() {
        std::string err_msg;
        try {
            fn(hreq.get(), in_path);
            return;
        } catch (const std::exception& e) {
            LogWarning("Unexpected error while processing request for '%s'. Error msg: '%s'\n", SanitizeString(uri, SAFE_CHARS_URI), e.what());
            err_msg = e.what();
        } catch (...) {
            LogWarning("Unknown error while processing request for '%s'\n", SanitizeString(uri, SAFE_CHARS_URI));
            err_msg = "unknown error";
        }
        // A handler that answered and then threw has had its one reply, and
        // the request handle is the library's now: only the copied URI is used.
        if (hreq->IsReplySent()) return;
        // Has to precede WriteReply, after which headers can no longer be added.
        hreq->WriteHeader("Connection", "close");
        hreq->WriteReply(500, err_msg);
    }};
    // A failed submit has not used up hreq: the item captured a copy of the pointer, so this one
    // can still send the reply.
    if (auto res{g_threadpool_http.Submit(std::move(item))}; !res) {
        LogWarning("HTTP request rejected during server shutdown: '%s'\n", SubmitErrorString(res.error()));
        hreq->WriteReply(503, "Request rejected during server shutdown");
    }
}

// Takes the place of http_request_cb after InterruptHTTPServer. It answers directly on the loop
// thread, without the tracker or the workers.
void http_reject_request_cb(struct evhttp_request* req, void*)
{
    LogDebug(VeltrixLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

// The dispatch call returns when no event is left pending. StopHTTPServer brings that about by
// removing the listening sockets and freeing eventHTTP.
void ThreadHTTP(struct event_base* base)
{
    util::ThreadRename("http");
    LogDebug(VeltrixLog::HTTP, "Entering http event loop\n");
    event_base_dispatch(base);
    LogDebug(VeltrixLog::HTTP, "Exited http event loop\n");
}

// Binds what it can and succeeds if at least one endpoint works, so a host without IPv6 can still
// serve on 127.0.0.1. An unreadable port in -rpcbind fails before anything is bound.
bool HTTPBindAddresses(struct evhttp* http)
{
    const uint16_t http_port{static_cast<uint16_t>(g_args.GetIntArg<int64_t>("-rpcport", BaseParams().GetRpcPort()))};
    std::vector<std::pair<std::string, uint16_t>> endpoints;

    // Listening beyond loopback takes both options. With either one missing, only the two loopback
    // addresses are used and a warning names the option that has no effect.
    if (!g_args.IsArgSet("-rpcallowip") || !g_args.IsArgSet("-rpcbind")) {
        endpoints.emplace_back("::1", http_port);
        endpoints.emplace_back("127.0.0.1", http_port);
        if (g_args.IsArgSet("-rpcallowip")) {
            LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense\n");
        }
        if (g_args.IsArgSet("-rpcbind")) {
            LogWarning("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone "
                       "to connect\n");
        }
    } else {
        for (const std::string& strRPCBind : g_args.GetArgs("-rpcbind")) {
            // Starting value for entries that name no port of their own.
            uint16_t port{http_port};
            std::string host;
            if (!SplitHostPort(strRPCBind, port, host)) {
                LogError("%s\n", common::InvalidPortErrorMessage("-rpcbind", strRPCBind).original);
                return false;
            }
            endpoints.emplace_back(host, port);
        }
    }

    for (const auto& [host, port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i\n", host, port);
        // A null host makes libevent listen on all interfaces, which is why an empty host gets the
        // same warning below as an explicit bind-any address.
        evhttp_bound_socket* bind_handle{evhttp_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port)};
        if (bind_handle) {
            const std::optional<CNetAddr> addr{LookupHost(host, false)};
            if (host.empty() || (addr.has_value() && addr->IsBindAny())) {
                LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet\n");
            }
            const evutil_socket_t fd{evhttp_bound_socket_get_fd(bind_handle)};
            int one{1};
            // Turns off Nagle's algorithm, which could hold back small replies. A failure costs
            // only latency, so binding goes on.
            if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
                LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
            }
            boundSockets.push_back(bind_handle);
        } else {
            LogWarning("Binding RPC on address %s port %i failed.\n", host, port);
        }
    }
    return !boundSockets.empty();
}

// Routes libevent's messages into the node's log. Errors and unknown severities share the default
// branch.
void libevent_log_cb(int severity, const char* msg)
{
    switch (severity) {
    case EVENT_LOG_DEBUG:
        LogDebug(VeltrixLog::LIBEVENT, "%s\n", msg);
        break;
    case EVENT_LOG_MSG:
        LogInfo("libevent: %s\n", msg);
        break;
    case EVENT_LOG_WARN:
        LogWarning("libevent: %s\n", msg);
        break;
    default:
        LogError("libevent: %s\n", msg);
        break;
    }
}

// Runs on the loop thread when the event fires. The handler finishes before the object is deleted,
// since the handler is a member of it.
void HTTPEventCallback(evutil_socket_t, short, void* data)
{
    auto* self{static_cast<HTTPEvent*>(data)};
    self->handler();
    if (self->deleteWhenTriggered) delete self;
}

} // namespace

// Builds everything in local variables and publishes the globals only at the end, so a failed call
// leaves eventBase and eventHTTP untouched. No request is served until StartHTTPServer runs the
// loop.
bool InitHTTPServer(const util::SignalInterrupt& interrupt)
{
    if (!InitHTTPAllowList()) return false;

    // Installed before the base is created, so messages from that step already reach the log.
    event_set_log_callback(&libevent_log_cb);
    UpdateHTTPServerLogging(LogInstance().WillLogCategory(VeltrixLog::LIBEVENT));

    // Workers activate reply events on the loop's base. Once per process:
    // every call allocates the library's global locks anew.
    static std::once_flag threads_on;
    // Must come before event_base_new: a base gets its lock only if threading was enabled when it
    // was created.
    std::call_once(threads_on, [] { evthread_use_pthreads(); });

    struct event_base* base{event_base_new()};
    if (!base) throw std::runtime_error{"cannot create event_base"};
    struct evhttp* http{evhttp_new(base)};
    if (!http) {
        LogError("Couldn't create evhttp. Exiting.\n");
        event_base_free(base);
        return false;
    }

    evhttp_set_timeout(http, g_args.GetIntArg<int>("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT));
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    evhttp_set_max_body_size(http, MAX_SIZE);
    // The cast only satisfies the void* parameter; http_request_cb reads it back as const. The
    // interrupt object must outlive the server.
    evhttp_set_gencb(http, http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));

    if (!HTTPBindAddresses(http)) {
        LogError("Unable to bind any endpoint for RPC server\n");
        // The evhttp object uses the base, so it is freed first.
        evhttp_free(http);
        event_base_free(base);
        return false;
    }

    LogDebug(VeltrixLog::HTTP, "Initialized HTTP server\n");
    // A depth of 0 would refuse every request, because any queue size is at least 0.
    g_max_queue_depth = std::max(g_args.GetIntArg<int>("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1);
    LogDebug(VeltrixLog::HTTP, "set work queue of depth %d\n", g_max_queue_depth);

    eventBase = base;
    eventHTTP = http;
    return true;
}

// Switches libevent's own debug output; what it produces arrives in libevent_log_cb.
void UpdateHTTPServerLogging(bool enable)
{
    if (enable) {
        event_enable_debug_logging(EVENT_DBG_ALL);
    } else {
        event_enable_debug_logging(EVENT_DBG_NONE);
    }
}

// Requires a successful InitHTTPServer, since the thread is handed eventBase as it is now.
void StartHTTPServer()
{
    // Without at least one worker, queued requests would never be answered.
    const int rpcThreads{std::max(g_args.GetIntArg<int>("-rpcthreads", DEFAULT_HTTP_THREADS), 1)};
    LogInfo("Starting HTTP server with %d worker threads\n", rpcThreads);
    // The pool starts before the loop, so the first request already finds it running.
    g_threadpool_http.Start(rpcThreads);
    g_thread_http = std::thread(ThreadHTTP, eventBase);
}

// First step of shutdown: new requests are rejected from now on, while the loop keeps running to
// deliver replies. StopHTTPServer does the waiting and freeing.
void InterruptHTTPServer()
{
    LogDebug(VeltrixLog::HTTP, "Interrupting HTTP server\n");
    if (eventHTTP) {
        // The loop thread reads the callback; libevent's lock makes this safe.
        evhttp_set_gencb(eventHTTP, http_reject_request_cb, nullptr);
    }
    g_threadpool_http.Interrupt();
}

// The order matters: workers end first, then listening stops, then open connections drain while
// the loop still runs, and only then are the libevent objects freed. It also copes with a server
// that was initialised but not started.
void StopHTTPServer()
{
    LogDebug(VeltrixLog::HTTP, "Stopping HTTP server\n");
    LogDebug(VeltrixLog::HTTP, "Waiting for HTTP worker threads to exit\n");
    // After this no worker can call WriteReply, which needs eventBase.
    g_threadpool_http.Stop();

    // Keeps new connections out, so the wait below can come to an end. The pointers are invalid
    // afterwards, hence the clear.
    for (evhttp_bound_socket* socket : boundSockets) evhttp_del_accept_socket(eventHTTP, socket);
    boundSockets.clear();
    {
        if (const auto n_connections{g_requests.CountConnections()}; n_connections != 0) {
            LogDebug(VeltrixLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n_connections);
        }
        // The loop thread must still be running here: it sends the pending replies and runs the
        // callbacks that remove the entries.
        g_requests.WaitForNoConnections();
    }
    if (eventHTTP && !g_thread_http.joinable()) {
        // The loop never ran (start-up failed before StartHTTPServer).
        evhttp_free(eventHTTP);
        eventHTTP = nullptr;
    } else if (eventHTTP) {
        // Freed on the loop thread: it may still be inside a callback.
        event_base_once(
            eventBase, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void*) {
                evhttp_free(eventHTTP);
                eventHTTP = nullptr;
            },
            nullptr, nullptr);
    }
    if (eventBase) {
        LogDebug(VeltrixLog::HTTP, "Waiting for HTTP event thread to exit\n");
        // Past this point no other thread touches eventHTTP, so the check below needs no lock.
        if (g_thread_http.joinable()) g_thread_http.join();
        // A loop left with nothing to wait for ends before the callback
        // above runs; with the thread gone the object is freed here.
        if (eventHTTP) {
            evhttp_free(eventHTTP);
            eventHTTP = nullptr;
        }
        // Last, because freeing eventHTTP still needs the base.
        event_base_free(eventBase);
        eventBase = nullptr;
    }
    LogDebug(VeltrixLog::HTTP, "Stopped HTTP server\n");
}

// Null before InitHTTPServer has succeeded and again after StopHTTPServer.
struct event_base* EventBase() { return eventBase; }

// With descriptor -1 and no event flags, nothing but Trigger makes the event fire. The libevent
// event holds a pointer to this object, so the object must stay at its address until then.
HTTPEvent::HTTPEvent(struct event_base* base, bool _deleteWhenTriggered, const std::function<void()>& _handler)
    : deleteWhenTriggered(_deleteWhenTriggered), handler(_handler)
{
    ev = Assert(event_new(base, -1, 0, HTTPEventCallback, this));
}
// Freeing also cancels an event that is still pending.
HTTPEvent::~HTTPEvent() { event_free(ev); }
// Without a time the event fires as soon as the loop gets to it, otherwise after the given delay.
// It may be called from a worker. An object that deletes itself must not be used afterwards, as
// the loop may already have destroyed it.
void HTTPEvent::Trigger(struct timeval* tv)
{
    if (tv == nullptr) {
        event_active(ev, 0, 0);
    } else {
        evtimer_add(ev, tv);
    }
}

// Passing true for _replySent gives an object whose destructor sends nothing.
HTTPRequest::HTTPRequest(struct evhttp_request* _req, const util::SignalInterrupt& interrupt, bool _replySent)
    : req(_req), m_interrupt(interrupt), replySent(_replySent)
{
}

// Guarantees the client an answer when a handler returns without one; otherwise the request would
// stay open and hold up WaitForNoConnections.
HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogWarning("Unhandled HTTP request\n");
        WriteReply(500, "Unhandled request");
    }
}

// The flag tells a missing header {false, ""} from an empty one {true, ""}. libevent compares
// names without regard to case, so "authorization" finds "Authorization".
std::pair<bool, std::string> HTTPRequest::GetHeader(const std::string& hdr) const
{
    const struct evkeyvalq* headers{Assert(evhttp_request_get_input_headers(req))};
    const char* val{evhttp_find_header(headers, hdr.c_str())};
    if (val) return {true, val};
    return {false, ""};
}

// Works once: the buffer is drained, so a second call returns an empty string.
std::string HTTPRequest::ReadBody()
{
    struct evbuffer* buf{evhttp_request_get_input_buffer(req)};
    if (!buf) return "";
    const size_t size{evbuffer_get_length(buf)};
    if (size == 0) return "";
    // One contiguous copy, then the buffer is emptied.
    const char* data{reinterpret_cast<const char*>(evbuffer_pullup(buf, size))};
    std::string rv(data, size);
    evbuffer_drain(buf, size);
    return rv;
}

// Adds without replacing, so setting the same name twice sends it twice. Valid only before
// WriteReply, which gives up req.
void HTTPRequest::WriteHeader(const std::string& hdr, const std::string& value)
{
    struct evkeyvalq* headers{Assert(evhttp_request_get_output_headers(req))};
    evhttp_add_header(headers, hdr.c_str(), value.c_str());
}

// Can be called once per request, from any thread. It fills the output buffer here and leaves the
// sending to the loop thread, where libevent's HTTP code runs.
void HTTPRequest::WriteReply(int nStatus, std::span<const std::byte> reply)
{
    Assert(!replySent && req);
    // During shutdown the connection must not be kept alive, or StopHTTPServer would wait longer
    // for it.
    if (m_interrupt) WriteHeader("Connection", "close");
    struct evbuffer* evb{Assert(evhttp_request_get_output_buffer(req))};
    // Copies the bytes, so the caller's data may go away before the reply is sent.
    evbuffer_add(evb, reply.data(), reply.size());
    // The event may run after this object is destroyed, so it captures the raw handle and not
    // this.
    auto req_copy{req};
    auto* ev{new HTTPEvent(eventBase, true, [req_copy, nStatus] {
        evhttp_send_reply(req_copy, nStatus, nullptr, nullptr);
        // Undoes the disable from http_request_cb, now that the request has been handled.
        if (LibeventNeedsReadToggle()) {
            evhttp_connection* conn{evhttp_request_get_connection(req_copy)};
            if (conn) {
                bufferevent* bev{evhttp_connection_get_bufferevent(conn)};
                if (bev) bufferevent_enable(bev, EV_READ | EV_WRITE);
            }
        }
    })};
    ev->Trigger(nullptr);
    // From here on libevent owns the request and may free it at any time. Clearing req makes a
    // second reply fail the Assert above instead of touching freed memory.
    replySent = true;
    req = nullptr;
}

// Must be called before WriteReply, while req is set. Without a connection it returns a default
// CService.
CService HTTPRequest::GetPeer() const
{
    evhttp_connection* con{evhttp_request_get_connection(req)};
    CService peer;
    if (con) {
        // evhttp keeps the text form of the address only.
        char* address{nullptr};
        uint16_t port{0};
        evhttp_connection_get_peer(con, &address, &port);
        peer = ReinterpretIPv6AsCJDNS(LookupNumeric(address, port));
    }
    return peer;
}

// The URI as received, with its query string and percent escapes.
std::string HTTPRequest::GetURI() const { return evhttp_request_get_uri(req); }

HTTPRequest::RequestMethod HTTPRequest::GetRequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET:
        return GET;
    case EVHTTP_REQ_POST:
        return POST;
    case EVHTTP_REQ_HEAD:
        return HEAD;
    case EVHTTP_REQ_PUT:
        return PUT;
    // Other methods, DELETE for instance, end up here and get a 405 from http_request_cb.
    default:
        return UNKNOWN;
    }
}

std::optional<std::string> HTTPRequest::GetQueryParameter(const std::string& key) const
{
    return GetQueryParameterFromUri(evhttp_request_get_uri(req), key);
}

// Returns the first value for the key, so "a=1&a=2" gives "1" for a, and nullopt when the key or
// the whole query is missing. Throws if the URI cannot be parsed.
std::optional<std::string> GetQueryParameterFromUri(const char* uri, const std::string& key)
{
    evhttp_uri* uri_parsed{evhttp_uri_parse(uri)};
    if (!uri_parsed) throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    // Points into uri_parsed, which therefore is freed only at the end.
    const char* query{evhttp_uri_get_query(uri_parsed)};
    std::optional<std::string> result;
    if (query) {
        struct evkeyvalq params_q;
        // Fills the list with decoded names and values, so the key is compared in its decoded
        // form.
        evhttp_parse_query_str(query, &params_q);
        for (struct evkeyval* param{params_q.tqh_first}; param != nullptr; param = param->next.tqe_next) {
            if (param->key == key) {
                // Copied into the result before the list that owns the text is cleared.
                result = param->value;
                break;
            }
        }
        evhttp_clear_headers(&params_q);
    }
    evhttp_uri_free(uri_parsed);
    return result;
}

std::string RequestMethodString(HTTPRequest::RequestMethod m)
{
    switch (m) {
    case HTTPRequest::GET:
        return "GET";
    case HTTPRequest::POST:
        return "POST";
    case HTTPRequest::HEAD:
        return "HEAD";
    case HTTPRequest::PUT:
        return "PUT";
    case HTTPRequest::UNKNOWN:
        return "unknown";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about a newly added method.
    return "unknown";
}

// Appends without looking for duplicates. Where two entries match the same URI, the one registered
// first is used.
void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPRequestHandler& handler)
{
    LogDebug(VeltrixLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
    LOCK(g_httppathhandlers_mutex);
    pathHandlers.emplace_back(prefix, exactMatch, handler);
}

// Removes one entry, the first with the same prefix and flag, and does nothing if there is none.
// Requests already queued hold their own copy of the handler and still run.
void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch)
{
    LOCK(g_httppathhandlers_mutex);
    auto it{std::find_if(pathHandlers.begin(), pathHandlers.end(), [&](const HTTPPathHandler& h) {
        return h.prefix == prefix && h.exactMatch == exactMatch;
    })};
    if (it != pathHandlers.end()) {
        LogDebug(VeltrixLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exactMatch);
        pathHandlers.erase(it);
    }
}
