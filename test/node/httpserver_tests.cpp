/*
 * Runs the HTTP server inside the test process and checks it from outside: clients send requests
 * over connections, and the tests compare status, body, headers and log lines with what is
 * expected. Tests of queueing, interruption and stopping use a gate that holds a worker inside its
 * handler, so they wait for a known state instead of sleeping. Log lines do the same job where a
 * step gives no reply to wait for. The order of locals matters there: watcher, server, gate, then
 * clients, so that teardown runs the other way round. The last tests drive the server with curl
 * and Python in processes of their own.
 */
#include <node/http_fixture.h>
#include <net/child_run.h>

#include <httpserver.h>
#include <node/interface_ui.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using httptest::Client;
using httptest::LogWatcher;
using httptest::Reply;
using httptest::Server;

// A handler under "/block" that holds its worker until Open().
class Gate
{
public:
    Gate()
    {
        RegisterHTTPHandler("/block", false, [this](HTTPRequest* req, const std::string&) {
            std::unique_lock lock{m_mutex};
            ++m_entered;
            m_cv.notify_all();
            // Waiting releases m_mutex, so WaitEntered() and Open() can take it while the worker
            // is held. The predicate also lets a request through at once if it arrives after
            // Open().
            m_cv.wait(lock, [this] { return m_open; });
            req->WriteReply(200, "done");
            return true;
        });
    }
    ~Gate()
    {
        // Opening first lets a held worker go even when a failed ASSERT leaves the test early. The
        // tests declare the gate after the server, so this runs before the server's destructor.
        Open();
        UnregisterHTTPHandler("/block", false);
    }
    // Counts entries since construction, not handlers held at the moment: m_entered never goes
    // down. Once this returns for n = 1, a worker has taken the request off the queue.
    void WaitEntered(int n)
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return m_entered >= n; });
    }
    void Open()
    {
        {
            // Setting the flag under the mutex closes the gap between a handler's test of m_open
            // and its sleep; without it the notification could fall into that gap and be lost. The
            // lock is dropped before notifying so that woken threads need not wait for it.
            std::lock_guard lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    // Guards m_entered and m_open. The one condition variable carries both signals, entered and
    // opened, which is why both sides use notify_all().
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_entered{0};
    // Never reset, so a gate opens once and stays open.
    bool m_open{false};
};

// One worker and a queue depth of one leave room for two requests: the first occupies the worker,
// the second the queue, and the third must be refused.
TEST(HttpServerTests, FullWorkQueueAnswers503)
{
    LogWatcher log;
    Server server;
    ASSERT_TRUE(server.Start({"-rpcthreads=1", "-rpcworkqueue=1"}));
    Gate gate;
    Client busy{server.port};
    busy.Send("POST", "/block");
    // Without this wait the first request could still sit in the only queue place, and the second
    // would be refused in place of the third.
    gate.WaitEntered(1);
    Client waiting{server.port};
    waiting.Send("POST", "/block");
    // Its callback has queued it once the next request is read.
    log.Wait("Received a POST request for /block from", 2);

    Client refused{server.port};
    const Reply r{refused.Request("POST", "/block")};
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Work queue depth exceeded");
    // Exactly one rejection shows that the second request was queued, not refused.
    EXPECT_EQ(log.CountOf("Request rejected because http work queue depth exceeded"), 1U);

    gate.Open();
    // The single worker finishes the first request and then takes the second, which finds the gate
    // already open.
    EXPECT_EQ(busy.Read().body, "done");
    EXPECT_EQ(waiting.Read().body, "done");
}

TEST(HttpServerTests, InterruptRejectsNewRequestsButAnswersQueuedOnes)
{
    LogWatcher log;
    Server server;
    ASSERT_TRUE(server.Start({"-rpcthreads=1"}));
    Gate gate;
    Client busy{server.port};
    busy.Send("POST", "/block");
    gate.WaitEntered(1);
    Client queued{server.port};
    queued.Send("POST", "/block");
    log.Wait("Received a POST request for /block from", 2);
    // Answered by the event thread only after it has queued the request above.
    Client probe{server.port};
    // The only worker is held by the gate, so this reply cannot have come through it.
    ASSERT_EQ(probe.Request("GET", "/nohandler").status, 404);

    // Called while one request is running and one is queued. Both were accepted before the
    // interrupt and must still get 200; only the later one is turned away.
    InterruptHTTPServer();
    Client late{server.port};
    const Reply r{late.Request("POST", "/block")};
    EXPECT_EQ(r.status, 503);
    // This refusal carries an HTML error page, unlike the plain text sent for a full queue, so
    // only its title is looked for.
    EXPECT_NE(r.body.find("<TITLE>503"), std::string::npos) << r.body;
    EXPECT_EQ(log.CountOf("Rejecting request while shutting down"), 1U);

    gate.Open();
    EXPECT_EQ(busy.Read().status, 200);
    EXPECT_EQ(queued.Read().status, 200);
}

TEST(HttpServerTests, StopWaitsForARequestStillOpen)
{
    LogWatcher log;
    Server server;
    ASSERT_TRUE(server.Start({"-rpcthreads=2"}));
    Gate gate;
    Client client{server.port};
    client.Send("POST", "/block");
    gate.WaitEntered(1);

    std::atomic<bool> stopped{false};
    // Stop() waits for the held worker, and this thread is the one that opens the gate. Calling
    // Stop() here directly would wait for ever.
    std::thread stopper{[&] {
        server.Stop();
        stopped = true;
    }};
    log.Wait("Waiting for HTTP worker threads to exit");
    // Not a race: the worker cannot finish before the gate opens, so Stop() cannot have returned
    // yet.
    EXPECT_FALSE(stopped);
    gate.Open();
    // The reply still goes out before the server is gone.
    const Reply r{client.Read()};
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
}

TEST(HttpServerTests, HandlerOutcomesAndRequestAccessors)
{
    LogWatcher log;
    Server server;
    ASSERT_TRUE(server.Start());
    // One handler plays all outcomes, chosen by what follows "/t/" in the target. That rest
    // includes the query string, so "/t/query?count=7" arrives as "query?count=7" and has to be
    // matched by its start.
    RegisterHTTPHandler("/t/", false, [](HTTPRequest* req, const std::string& rest) -> bool {
        if (rest == "throw") throw std::runtime_error("boom");
        // An int is not a std::exception, so this takes the server's path for exceptions without a
        // message.
        if (rest == "throw-other") throw 5;
        if (rest == "none") return false;
        if (rest == "reply-then-throw") {
            req->WriteReply(200, "ok");
            // The reply has already been written, so the client must see the 200 and no error in
            // its place.
            throw std::runtime_error("late");
        }
        if (rest.starts_with("query")) {
            const auto count{req->GetQueryParameter("count")};
            // Differs from the line above only in case, to show that parameter names are
            // case-sensitive.
            const auto upper{req->GetQueryParameter("Count")};
            req->WriteReply(200, count.value_or("-") + "|" + upper.value_or("-"));
            return true;
        }
        if (rest == "echo") {
            // The first read drains the body, so the second must give an empty string.
            const std::string first{req->ReadBody()};
            const std::string second{req->ReadBody()};
            const auto [has, value]{req->GetHeader("x-test")};
            req->WriteHeader("X-Reply", "yes");
            req->WriteReply(200, RequestMethodString(req->GetRequestMethod()) + "|" + first + "|" + second + "|" +
                                     (has ? value : "none") + "|" + req->GetURI());
            return true;
        }
        req->WriteReply(418);
        return true;
    });
    struct Case {
        const char* target;
        int status;
        const char* body;
        // Whether the reply must carry "Connection: close". Of these cases only the two that throw
        // before replying do; a handler that returns false leaves the connection open.
        bool closes;
    };
    const Case cases[] = {
        {"/t/throw", 500, "boom", true},
        {"/t/throw-other", 500, "unknown error", true},
        {"/t/none", 500, "Unhandled request", false},
        {"/t/reply-then-throw", 200, "ok", false},
        {"/t/query?count=7&count=9", 200, "7|-", false},
        {"/t/query", 200, "-|-", false},
    };
    for (const auto& c : cases) {
        // A new connection for each case, because some replies close theirs.
        Client client{server.port};
        const Reply r{client.Request("GET", c.target)};
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        // A missing header counts as "not closing"; testing contains() first keeps at() from
        // throwing.
        EXPECT_EQ(r.headers.contains("connection") && r.headers.at("connection") == "close", c.closes) << c.target;
    }
    EXPECT_NE(log.Lines().find("Unexpected error while processing request for '/t/throw'. Error msg: 'boom'"),
              std::string::npos);
    EXPECT_NE(log.Lines().find("Unknown error while processing request for '/t/throw-other'"), std::string::npos);
    EXPECT_NE(log.Lines().find("Unhandled HTTP request"), std::string::npos);

    Client client{server.port};
    const Reply echo{client.Request("PUT", "/t/echo", "abc", {"X-Test: v1", "x-test: v2"})};
    // Method, first read, empty second read, header, URI. The header was sent twice under
    // different case, and the lookup by "x-test" gives the first value, v1.
    EXPECT_EQ(echo.body, "PUT|abc||v1|/t/echo");
    EXPECT_EQ(echo.headers.at("x-reply"), "yes");
    // Keep-alive: the same connection serves another request.
    EXPECT_EQ(client.Request("HEAD", "/t/echo").status, 200);

    // While the node shuts down every reply asks the client to close.
    (void)server.interrupt();
    Client closing{server.port};
    const Reply r{closing.Request("GET", "/t/query")};
    // The same target left the connection open in the table above, so the interrupt alone makes
    // the difference.
    EXPECT_EQ(r.headers.at("connection"), "close");
    (void)server.interrupt.reset();
    UnregisterHTTPHandler("/t/", false);
}

// The library stores each HTTP version number in a char and answers in the
// request's own version; one that does not fit is refused in a readable 1.0
// status line before any handler runs.
TEST(HttpServerTests, RequestVersionsThatDoNotFitAreRefused)
{
    Server server;
    ASSERT_TRUE(server.Start());
    std::atomic<int> handled{0};
    RegisterHTTPHandler("/v", true, [&](HTTPRequest* req, const std::string&) {
        // Counted before the reply is written, so a client that has read its reply already sees
        // the new count.
        ++handled;
        req->WriteReply(200, "v");
        return true;
    });
    struct Case {
        const char* version;
        const char* status_line;
    };
    // Minor version 8 fits and is echoed back. 200 is above 127, the most a signed char holds, the
    // long number overflows even a 32-bit int, and the last one has a sign.
    const Case cases[] = {
        {"HTTP/1.1", "HTTP/1.1 200 OK"},
        {"HTTP/1.8", "HTTP/1.8 200 OK"},
        {"HTTP/1.200", "HTTP/1.0 400 Bad Request"},
        {"HTTP/1.1111111111111", "HTTP/1.0 400 Bad Request"},
        {"HTTP/-1.1", "HTTP/1.0 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const int before{handled};
        Client client{server.port};
        // Written out by hand so that the version reaches the server exactly as given; the empty
        // line ends the header.
        client.SendRaw(std::string{"GET /v "} + c.version + "\r\nHost: 127.0.0.1\r\n\r\n");
        const Reply r{client.Read()};
        EXPECT_EQ(r.status_line, c.status_line) << c.version;
        EXPECT_EQ(handled, before + (r.status == 200 ? 1 : 0)) << c.version;
    }
    UnregisterHTTPHandler("/v", true);
}

// The library counts the request line and every header line without their
// line ends against the header limit. It refuses a larger header block (400)
// and a declared body over the body limit (413) itself; neither reaches a
// handler.
TEST(HttpServerTests, HeaderAndBodyLimits)
{
    Server server;
    ASSERT_TRUE(server.Start());
    std::atomic<int> handled{0};
    RegisterHTTPHandler("/lim", true, [&](HTTPRequest* req, const std::string&) {
        ++handled;
        // Answers with the number of body bytes received, so a 200 also proves that the whole body
        // arrived.
        req->WriteReply(200, std::to_string(req->ReadBody().size()));
        return true;
    });
    const auto request{[](size_t header_size, size_t body_size, bool send_body) {
        const std::string first{"POST /lim HTTP/1.1"};
        const std::string host{"Host: 127.0.0.1"};
        const std::string length{"Content-Length: " + std::to_string(body_size)};
        const std::string pad_name{"X-Pad: "};
        // The padding brings the counted header to exactly header_size. For an empty body the
        // fixed parts are 18 + 15 + 17 + 7 = 57 bytes, leaving header_size - 57 letters.
        // header_size must not be below this sum, or the unsigned subtraction wraps.
        const size_t used{first.size() + host.size() + length.size() + pad_name.size()};
        const std::string pad{pad_name + std::string(header_size - used, 'a')};
        std::string req{first + "\r\n" + host + "\r\n" + length + "\r\n" + pad + "\r\n\r\n"};
        if (send_body) req += std::string(body_size, 'b');
        return req;
    }};
    struct Case {
        const char* name;
        size_t header_size;
        size_t body_size;
        bool send_body;
        int status;
    };
    const Case cases[] = {
        {"header at the limit", MAX_HEADERS_SIZE, 0, true, 200},
        {"header one over", MAX_HEADERS_SIZE + 1, 0, true, 400},
        {"body at the limit", 200, MAX_SIZE, true, 200},
        // Refused on the declared length, before any body byte is read.
        {"body one over", 200, size_t{MAX_SIZE} + 1, false, 413},
    };
    for (const auto& c : cases) {
        const int before{handled};
        Client client{server.port};
        client.SendRaw(request(c.header_size, c.body_size, c.send_body));
        const Reply r{client.Read()};
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r.body, std::to_string(c.body_size)) << c.name;
            EXPECT_EQ(handled, before + 1) << c.name;
        } else {
            EXPECT_EQ(handled, before) << c.name;
        }
    }
    UnregisterHTTPHandler("/lim", true);
}

TEST(HttpServerTests, HandlerRegistrationOrder)
{
    Server server;
    ASSERT_TRUE(server.Start());
    // Makes handlers that reply with their own name and the rest of the path, so a reply shows
    // both which entry matched and what it was given.
    const auto answer{[](const char* text) {
        return [text](HTTPRequest* req, const std::string& rest) {
            req->WriteReply(200, std::string{text} + ":" + rest);
            return true;
        };
    }};
    // Two entries with the same prefix may coexist. The earlier one answers, and each
    // unregistering removes one entry, the earlier first, so the second then takes over.
    RegisterHTTPHandler("/dup/", false, answer("first"));
    RegisterHTTPHandler("/dup/", false, answer("second"));
    Client client{server.port};
    EXPECT_EQ(client.Request("GET", "/dup/a?b=c").body, "first:a?b=c");
    UnregisterHTTPHandler("/dup/", false);
    EXPECT_EQ(client.Request("GET", "/dup/a").body, "second:a");
    UnregisterHTTPHandler("/dup/", true); // no such entry: nothing happens
    EXPECT_EQ(client.Request("GET", "/dup/").body, "second:");
    UnregisterHTTPHandler("/dup/", false);
    EXPECT_EQ(client.Request("GET", "/dup/a").status, 404);
}

TEST(HttpServerTests, QueryParameterFromUri)
{
    const char* uri{"/rest/headers/5/abc.json?count=7&count=9&sp=a+b%21"};
    EXPECT_EQ(GetQueryParameterFromUri(uri, "count"), "7");
    EXPECT_EQ(GetQueryParameterFromUri(uri, "Count"), std::nullopt);
    EXPECT_EQ(GetQueryParameterFromUri(uri, "x"), std::nullopt);
    // Values are decoded: "+" becomes a space and "%21" an exclamation mark.
    EXPECT_EQ(GetQueryParameterFromUri(uri, "sp"), "a b!");
    EXPECT_EQ(GetQueryParameterFromUri("/rest/headers/5/abc.json", "count"), std::nullopt);
    // A pair without '=' empties the whole list.
    EXPECT_EQ(GetQueryParameterFromUri("/x?count=1&flag", "count"), std::nullopt);
    EXPECT_THROW(
        {
            try {
                GetQueryParameterFromUri("/rest/a b?count=1", "count");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "URI parsing failed, it likely contained RFC 3986 invalid characters");
                // EXPECT_THROW checks only the type, so the message is compared here and the
                // exception passed on to it.
                throw;
            }
        },
        std::runtime_error);
}

TEST(HttpServerTests, AllowListAndBinding)
{
    {
        // The whole of 127.0.0.0/8 is loopback and admitted.
        Server server;
        ASSERT_TRUE(server.Start());
        Client client{server.port, "127.0.0.1", "127.0.0.2"};
        EXPECT_EQ(client.Request("POST", "/", R"({"method":"uptime"})", {server.CookieAuth()}).status, 200);
        Client v6{server.port, "::1"};
        EXPECT_EQ(v6.Request("POST", "/", R"({"method":"uptime"})", {server.CookieAuth()}).status, 200);
    }
    {
        std::vector<std::pair<std::string, unsigned>> boxes;
        // The slot refers to boxes, so the connection is declared after it and is cut before boxes
        // is destroyed.
        boost::signals2::scoped_connection conn{g_ui_interface.ThreadSafeMessageBox_connect(
            [&](const bilingual_str& m, unsigned style) {
                boxes.emplace_back(m.original, style);
                return false;
            })};
        Server server;
        // The first subnet is valid, so the single message must be about the second.
        EXPECT_FALSE(server.Start({"-rpcallowip=1.2.3.4/24", "-rpcallowip=300.1.2.3"}));
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].first,
                  "Invalid -rpcallowip subnet specification: 300.1.2.3. Valid values are a single IP (e.g. 1.2.3.4), "
                  "a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                  "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.");
        EXPECT_EQ(boxes[0].second, UIInterface::STYLE_ERROR);
    }
    {
        LogWatcher log;
        Server server;
        ASSERT_TRUE(server.Start({"-rpcbind=127.0.0.3"}));
        EXPECT_NE(log.Lines().find("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to "
                                   "allow everyone to connect"),
                  std::string::npos);
        EXPECT_NE(log.Lines().find("Binding RPC on address 127.0.0.1 port"), std::string::npos);
        EXPECT_EQ(log.Lines().find("Binding RPC on address 127.0.0.3"), std::string::npos);
        // Nothing listens on the ignored address, so connecting to it already fails in the
        // constructor.
        EXPECT_THROW(Client(server.port, "127.0.0.3"), std::runtime_error);
    }
    {
        LogWatcher log;
        Server server;
        ASSERT_TRUE(server.Start({"-rpcallowip=127.0.0.1"}));
        EXPECT_NE(log.Lines().find("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"),
                  std::string::npos);
    }
    {
        LogWatcher log;
        Server server;
        ASSERT_TRUE(server.Start({"-rpcallowip=127.0.0.1", "-rpcbind=0.0.0.0"}));
        EXPECT_NE(log.Lines().find("The RPC server is not safe to expose to untrusted networks such as the public "
                                   "internet"),
                  std::string::npos);
        Client client{server.port};
        EXPECT_EQ(client.Request("POST", "/", R"({"method":"uptime"})", {server.CookieAuth()}).status, 200);
    }
    {
        LogWatcher log;
        Server server;
        // 99999 is above 65535, the highest port. With its only endpoint rejected, the server has
        // nothing to listen on and must not start.
        EXPECT_FALSE(server.Start({"-rpcallowip=127.0.0.1", "-rpcbind=127.0.0.1:99999"}));
        EXPECT_NE(log.Lines().find("Invalid port specified in -rpcbind: '127.0.0.1:99999'"), std::string::npos);
        EXPECT_NE(log.Lines().find("Unable to bind any endpoint for RPC server"), std::string::npos);
    }
}

// A client outside the allow list, from an address of a network namespace
// made for the test: refused before its method or path is looked at.
TEST(HttpServerTests, ClientOutsideTheAllowListGets403)
{
    // Leaving the network namespace affects the calling process, so it is done in a child and the
    // test process keeps its own network. The child reports through a string, including the reason
    // for a skip.
    const auto result{nettest::RunInChild([]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) refused";
        // A new namespace starts with its loopback interface down and has no other address.
        for (const char* cmd : {"ip link set lo up", "ip addr add 192.0.2.1/32 dev lo"}) {
            if (std::system((std::string{cmd} + " >/dev/null 2>&1").c_str()) != 0) return std::string{"SKIP "} + cmd;
        }
        Server server;
        // The server listens on the added address but allows only its neighbour, so a client
        // coming from the added address is neither loopback nor listed.
        if (!server.Start({"-rpcallowip=192.0.2.2", "-rpcbind=192.0.2.1"})) return "start failed";
        std::string out;
        Client outside{server.port, "192.0.2.1", "192.0.2.1"};
        const Reply del{outside.Request("DELETE", "/nowhere")};
        out += std::to_string(del.status) + "[" + del.body + "] ";
        Client outside2{server.port, "192.0.2.1", "192.0.2.1"};
        // Valid credentials make no difference to a client that is not allowed.
        const Reply post{outside2.Request("POST", "/", R"({"method":"uptime"})", {server.CookieAuth()})};
        out += std::to_string(post.status) + "[" + post.body + "]";
        return out;
    })};
    ASSERT_TRUE(result.Succeeded());
    if (result.text.starts_with("SKIP")) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "403[] 403[]");
}

// Sixteen keep-alive clients at once; every request gets its own reply.
TEST(HttpServerTests, SixteenClientSoak)
{
    Server server;
    ASSERT_TRUE(server.Start({"-rpcthreads=4"}));
    const std::string auth{server.CookieAuth()};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            Client client{server.port};
            for (int i = 0; i < 40; ++i) {
                // Unique over all threads because i stays below 1000: thread 3, request 7 sends
                // 3007. A reply delivered to the wrong client would end in another id and not be
                // counted.
                const std::string id{std::to_string(t * 1000 + i)};
                const Reply r{client.Request("POST", "/", R"({"jsonrpc":"2.0","method":"uptime","id":)" + id + "}",
                                             {auth})};
                if (r.status == 200 && r.body.ends_with(",\"id\":" + id + "}\n")) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 16 * 40);
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe{popen(command.c_str(), "r")};
    if (!pipe) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    // pclose() gives a wait status, not the bare exit code: exit code 1 shows as 256 on Linux.
    // Adding it to the output makes a failed command break the caller's comparison.
    const int status{pclose(pipe)};
    if (status != 0) out += "\nexit status " + std::to_string(status);
    return out;
}

TEST(HttpServerTests, CurlClient)
{
    Server server;
    ASSERT_TRUE(server.Start());
    const std::string cookie{server.Cookie()};
    const std::string url{"http://127.0.0.1:" + std::to_string(server.port) + "/"};
    // The -w option prints the status code after the body, so one string holds both; the reply's
    // own newline separates them.
    const std::string out{RunCommand("curl -s -S --user '" + cookie +
                                     "' --data-binary '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"uptime\"}' -w '%{http_code}' " +
                                     url)};
    EXPECT_TRUE(std::regex_match(out, std::regex{R"(\{"jsonrpc":"2\.0","result":[0-9]+,"id":1\}\n200)"})) << out;
    EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code}' --user __cookie__:wrong --data-binary '{}' " + url),
              "401");
}

TEST(HttpServerTests, PythonClient)
{
    Server server;
    ASSERT_TRUE(server.Start());
    // The script gets the port and the cookie file's path. Any other output, or a failing exit
    // status, spoils the comparison with "ok".
    const std::string out{RunCommand("python3 " VELTRIX_TEST_DATA_DIR "/http/rpc_client.py " +
                                     std::to_string(server.port) + " " + fs::PathToUtf8(server.cookie_path()))};
    EXPECT_EQ(out, "ok\n");
}

} // namespace
