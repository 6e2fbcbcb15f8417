/*
 * Sends real HTTP requests to the JSON-RPC endpoint and checks status codes, bodies, credentials,
 * whitelists, the cookie file and shutdown. A test starts a Server with its options, sends
 * requests through a Client or the Server's call helpers and compares the Reply; log lines and the
 * count of shutdown requests show what happened inside. Arguments, logger and RPC state belong to
 * the process, so Servers run one after another, and a LogWatcher is declared before its Server to
 * see start-up. The test that needs the full RPC stop runs in a child process.
 */
#include <node/http_fixture.h>

#include <rpc/server.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

using httptest::BasicAuth;
using httptest::Client;
using httptest::LogWatcher;
using httptest::Reply;
using httptest::Server;

// The challenge a 401 must carry, compared as a whole string.
const std::string WWW_AUTH{"Basic realm=\"jsonrpc\""};

TEST(HttpRpcTests, UptimeOverCookieAuth)
{
    Server server;
    ASSERT_TRUE(server.Start());
    const Reply r{server.CallCookie(R"({"jsonrpc":"2.0","id":1,"method":"uptime"})")};
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // regex_match must cover the whole body, so the closing newline counts and an extra "error"
    // member would fail. The uptime itself varies, hence the digits.
    EXPECT_TRUE(std::regex_match(r.body, std::regex{R"(\{"jsonrpc":"2\.0","result":[0-9]+,"id":1\}\n)"})) << r.body;
}

TEST(HttpRpcTests, StatusTable)
{
    Server server;
    ASSERT_TRUE(server.Start());
    const std::string auth{server.CookieAuth()};
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        bool with_auth;
        int status;
        // Exact body, or a pattern when it starts with '~'.
        std::string reply;
    };
    // Legacy errors show in the HTTP status: 404 for an unknown method, 500 for the others here. A
    // 2.0 error with an id travels inside a 200. In the batch row the second element has no id and
    // gets no reply, so three elements give two results.
    const Case cases[] = {
        {"GET", "GET", "/", "", true, 405, "JSONRPC server handles only POST requests"},
        {"PUT", "PUT", "/", "{}", true, 405, "JSONRPC server handles only POST requests"},
        {"DELETE is the server's", "DELETE", "/", "", true, 405, ""},
        {"no authorization", "POST", "/", R"({"method":"uptime"})", false, 401, ""},
        {"not JSON", "POST", "/", "{nope", true, 500,
         "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n"},
        {"a JSON number", "POST", "/", "7", true, 500,
         "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Top-level object parse error\"},\"id\":null}\n"},
        {"legacy unknown method", "POST", "/", R"({"method":"nosuch","id":1})", true, 404,
         "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}\n"},
        {"legacy parameter error", "POST", "/", R"({"method":"uptime","params":[1],"id":2})", true, 500,
         "~\\{\"result\":null,\"error\":\\{\"code\":-1,\"message\":\"uptime[\\s\\S]*\"\\},\"id\":2\\}\n"},
        {"legacy without id", "POST", "/", R"({"method":"uptime"})", true, 200,
         "~\\{\"result\":[0-9]+,\"error\":null\\}\n"},
        {"2.0 error with id", "POST", "/", R"({"jsonrpc":"2.0","method":"nosuch","id":"a"})", true, 200,
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"a\"}\n"},
        {"2.0 failing notification", "POST", "/", R"({"jsonrpc":"2.0","method":"nosuch"})", true, 204, ""},
        {"empty batch", "POST", "/", "[]", true, 200, "[]\n"},
        {"batch element not an object", "POST", "/",
         R"([{"jsonrpc":"2.0","method":"uptime","id":5},{"jsonrpc":"2.0","method":"uptime"},3])", true, 200,
         "~\\[\\{\"jsonrpc\":\"2\\.0\",\"result\":[0-9]+,\"id\":5\\},"
         "\\{\"result\":null,\"error\":\\{\"code\":-32600,\"message\":\"Invalid Request object\"\\},\"id\":null\\}\\]\n"},
        {"unknown path", "POST", "/x", R"({"method":"uptime"})", true, 404, ""},
        {"root with a query", "POST", "/?a=1", R"({"method":"uptime"})", true, 404, ""},
        // This program has no wallet: its stand-in hook leaves "/wallet/" unrouted.
        {"wallet path without the wallet", "POST", "/wallet/w1", R"({"method":"getwalletinfo","id":1})", true, 404, ""},
    };
    for (const auto& c : cases) {
        // A new connection per row, so a server that closes after an error can't disturb the next
        // row.
        Client client{server.port};
        std::vector<std::string> headers;
        if (c.with_auth) headers.push_back(auth);
        const Reply r{client.Request(c.method, c.target, c.body, headers)};
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.reply.starts_with("~")) {
            // substr(1) cuts the '~' mark, which isn't part of the pattern.
            EXPECT_TRUE(std::regex_match(r.body, std::regex{c.reply.substr(1)})) << c.name << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, c.reply) << c.name;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.headers.at("www-authenticate"), WWW_AUTH) << c.name;
        }
    }
    // HEAD: 405 as well, the body is not sent.
    Client head{server.port};
    // Request tells Read that this is a HEAD, so a Content-Length in the answer doesn't make it
    // wait for bytes.
    EXPECT_EQ(head.Request("HEAD", "/", "", {auth}).status, 405);
}

TEST(HttpRpcTests, BatchOfNotificationsRunsEveryElement)
{
    Server server;
    ASSERT_TRUE(server.Start());
    // Neither element has an id, so there is nothing to answer and the status is 204. The fixture
    // counts `stop` calls instead of shutting down, so a count of 2 proves that both elements ran.
    const Reply r{server.CallCookie(R"([{"jsonrpc":"2.0","method":"stop"},{"jsonrpc":"2.0","method":"stop"}])")};
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(server.shutdown_requests, 2);
}

TEST(HttpRpcTests, FailedCredentialsWaitAndWarn)
{
    LogWatcher log;
    Server server;
    ASSERT_TRUE(server.Start());
    const std::string cookie{server.Cookie()};
    // The cookie has the form "__cookie__:password"; this is the part after the first colon.
    const std::string password{cookie.substr(cookie.find(':') + 1)};
    // Apart from the first two, these are built from the real cookie or its password, so their
    // form alone must cause the refusal. The last one drops one character, which leaves a length
    // that is no multiple of four.
    const std::vector<std::string> bad{
        BasicAuth("__cookie__:wrong"),
        "Authorization: Basic !!notbase64!!",
        BasicAuth("__cookie__" + password),       // no ':'
        "Authorization: basic " + EncodeBase64(cookie), // scheme in lower case
        "Authorization: Bearer " + EncodeBase64(cookie),
        "Authorization: Basic " + EncodeBase64(cookie).substr(0, EncodeBase64(cookie).size() - 1), // cut padding
    };
    for (const auto& header : bad) {
        const auto start{std::chrono::steady_clock::now()};
        const Reply r{server.Call(R"({"method":"uptime"})", header)};
        const auto elapsed{std::chrono::steady_clock::now() - start};
        EXPECT_EQ(r.status, 401) << header;
        EXPECT_EQ(r.headers.at("www-authenticate"), WWW_AUTH) << header;
        // A lower bound only: the time includes the round trip, so a slow machine can't fail it,
        // while an answer without the delay would.
        EXPECT_GE(elapsed, std::chrono::milliseconds{250}) << header;
    }
    // One warning per bad header. CountOf doesn't wait, so the lines have to be in the log by the
    // time the replies are back.
    EXPECT_EQ(log.CountOf("ThreadRPCServer incorrect password attempt from 127.0.0.1:"), bad.size());

    // Blanks around the Base64 text are accepted.
    EXPECT_EQ(server.Call(R"({"method":"uptime"})", "Authorization: Basic  \t" + EncodeBase64(cookie) + " ").status,
              200);
}

TEST(HttpRpcTests, CookieFileIsPrivateWhileRunning)
{
    Server server;
    ASSERT_TRUE(server.Start());
    const auto perms{fs::status(server.cookie_path()).permissions()};
    // The mask leaves the nine permission bits, which must be exactly 0600: nothing for group or
    // others.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(server.Cookie().starts_with("__cookie__:"));
}

// StopRPC removes the cookie and the wait of `stop` ends when the server
// stops. Both need the once-per-process RPC stop, so they run in a child.
TEST(HttpRpcTests, StoppingTheServerEndsStopsWaitAndRemovesTheCookie)
{
    // The exit code names the step that failed: 2 for the start, 3 for the reply to `stop`, 4 for
    // a cookie still on disk. _Exit skips destructors, so the Server isn't stopped a second time
    // after the manual sequence.
    EXPECT_EXIT(
        {
            Server server;
            if (!server.Start()) std::_Exit(2);
            const fs::path cookie{server.cookie_path()};
            std::thread caller{[&] {
                // The parameter asks for a wait far longer than a test run. CallCookie reads the
                // cookie before sending, and the main thread holds back until the request has
                // reached `stop`, so StopRPC can't remove the file too early.
                const Reply r{server.CallCookie(R"({"method":"stop","params":[2000000000],"id":1})")};
                if (r.status != 200 || r.body.find("\"Veltrix stopping\"") == std::string::npos) std::_Exit(3);
            }};
            // The stop call raised the request before it started waiting.
            while (server.shutdown_requests == 0) std::this_thread::yield();
            InterruptHTTPServer();
            InterruptHTTPRPC();
            InterruptRPC();
            StopHTTPRPC();
            StopRPC();
            if (fs::exists(cookie)) std::_Exit(4);
            // Would hang for the full wait if the wait ignored the stop.
            StopHTTPServer();
            caller.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HttpRpcTests, UserAndPassword)
{
    LogWatcher log;
    Server server;
    // No -rpcuser is given, so the user name is empty. A set password also replaces the cookie,
    // which is why no file may exist below.
    ASSERT_TRUE(server.Start({"-rpcpassword=pa:ss"}));
    EXPECT_NE(log.Lines().find("The use of rpcuser/rpcpassword is less secure"), std::string::npos);
    EXPECT_FALSE(fs::exists(server.cookie_path()));
    // Empty user; only the first ':' splits.
    EXPECT_EQ(server.Call(R"({"method":"uptime"})", BasicAuth(":pa:ss")).status, 200);
    // The right password under another user name is refused.
    EXPECT_EQ(server.Call(R"({"method":"uptime"})", BasicAuth("x:pa:ss")).status, 401);
}

// Gives raw bytes in a string, which options and credentials can carry. Keys used in -rpcauth must
// hold no zero byte, which would end the C string handed to the parser, and no ':' or '$', which
// separate the fields.
std::string FromHex(const std::string& hex)
{
    const auto bytes{ParseHex(hex)};
    return {bytes.begin(), bytes.end()};
}

// Hashes made with Python's hmac module.
TEST(HttpRpcTests, RpcAuthEntries)
{
    Server server;
    // Two entries for one user are both valid, so alice has two passwords. bob's entry has the
    // salt and hash of alice's first one, and password "one" would fit if case were ignored.
    ASSERT_TRUE(server.Start({
        "-rpcauth=alice:salt1$eec8f56ec72ede2bf3a18e49e60440c41133494482410ca24a12260f332cb883",
        "-rpcauth=alice:salt2$25aeddbbacfd7466d70d139db60b7b0c5ab764d6715571a60be81b44f77eaedd",
        // The same hash in upper case: it never matches.
        "-rpcauth=bob:salt1$EEC8F56EC72EDE2BF3A18E49E60440C41133494482410CA24A12260F332CB883",
        // Empty user name.
        "-rpcauth=:$0437ffe40c30be6c02723a638c222a2656158d19d3b2fe3027caa283a9995165",
    }));
    // The cookie still comes first and works.
    EXPECT_EQ(server.CallCookie(R"({"method":"uptime"})").status, 200);
    struct Case {
        const char* user_pass;
        int status;
    };
    // "alice:three" fits neither of her entries. ":empty-user" is an empty user with the password
    // "empty-user"; that entry has an empty salt as well.
    for (const Case c : {Case{"alice:one", 200}, Case{"alice:two", 200}, Case{"alice:three", 401},
                         Case{"bob:one", 401}, Case{":empty-user", 200}}) {
        EXPECT_EQ(server.Call(R"({"method":"uptime"})", BasicAuth(c.user_pass)).status, c.status) << c.user_pass;
    }
}

// Works on hex digits, not bytes: Repeat("0b", 20) is 40 digits, which FromHex turns into 20
// bytes.
std::string Repeat(const std::string& hex_byte, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex_byte;
    return out;
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates its output): the key
// is the salt, the data the password.
TEST(HttpRpcTests, CredentialCheckKnownAnswers)
{
    // Maps to an option as key = salt and hmac = stored hash; data is sent as the password.
    struct Vector {
        std::string key;
        std::string data;
        std::string hmac;
    };
    // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first. The dd
    // and cd data isn't valid UTF-8, so passwords must be treated as plain bytes.
    const Vector vectors[] = {
        {FromHex(Repeat("0b", 20)), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {FromHex(Repeat("aa", 20)), FromHex(Repeat("dd", 50)),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), FromHex(Repeat("cd", 50)),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {FromHex(Repeat("aa", 131)), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {FromHex(Repeat("aa", 131)),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    std::vector<std::string> options;
    for (size_t i = 0; i < std::size(vectors); ++i) {
        // User names u0, u1 and so on tie a login to one vector; with a shared name another entry
        // could match instead.
        options.push_back("-rpcauth=u" + std::to_string(i) + ":" + vectors[i].key + "$" + vectors[i].hmac);
    }
    Server server;
    ASSERT_TRUE(server.Start(options));
    for (size_t i = 0; i < std::size(vectors); ++i) {
        const std::string user{"u" + std::to_string(i)};
        EXPECT_EQ(server.Call(R"({"method":"uptime"})", BasicAuth(user + ":" + vectors[i].data)).status, 200) << i;
        // One extra byte must be refused, which shows that the 200 above came from the hash and
        // not from a check that accepts everything.
        EXPECT_EQ(server.Call(R"({"method":"uptime"})", BasicAuth(user + ":" + vectors[i].data + "x")).status, 401)
            << i;
    }
}

// RFC 4648's three padding forms, strictly: ":f" -> "OmY=", ":fo" -> "OmZv",
// ":foo" -> "OmZvbw==".
TEST(HttpRpcTests, CredentialCheckBase64Forms)
{
    // The three entries share the empty user and the salt "k", so the decoded password decides
    // which one matches.
    Server server;
    // HMAC-SHA-256("k", password) for the passwords f, fo and foo.
    ASSERT_TRUE(server.Start({"-rpcauth=:k$bbb6f60072da1565b7e92df2996dcf9c797acc263d9af5ef17ba8a727ac2a2f0",
                              "-rpcauth=:k$f55bdd45ed3211263554fc287b7ae83079a1ae91c63bc7da5bbadce64d43b917",
                              "-rpcauth=:k$dc9652dbf73f8c8e4f8d522960bd624b011981816111ce435979a911e929aba5"}));
    struct Case {
        // Just the Base64 text; the scheme is put in front below.
        const char* header;
        int status;
    };
    // A lenient decoder would accept the last three: "OmY" as ":f", "OmZvbw=" as ":foo" and
    // "OmZ=v", with the '=' skipped, as ":fo". All of those are valid logins here, so a 401 proves
    // that the form is checked.
    for (const Case c : {Case{"OmY=", 200}, Case{"OmZv", 200}, Case{"OmZvbw==", 200}, Case{"OmY", 401},
                         Case{"OmZvbw=", 401}, Case{"OmZ=v", 401}}) {
        EXPECT_EQ(server.Call(R"({"method":"uptime"})", std::string{"Authorization: Basic "} + c.header).status,
                  c.status)
            << c.header;
    }
}

TEST(HttpRpcTests, InvalidRpcAuthFailsStartUp)
{
    // In turn: no colon, no dollar sign, two dollar signs, and a colon too many before the dollar
    // sign.
    for (const char* value : {"nocolon", "user:nodollar", "user:a$b$c", "a:b:c$d"}) {
        // A new watcher per value, so the message can't be left over from the value before.
        LogWatcher log;
        Server server;
        EXPECT_FALSE(server.Start({std::string{"-rpcauth="} + value})) << value;
        EXPECT_NE(log.Lines().find("Invalid -rpcauth argument."), std::string::npos) << value;
    }
}

TEST(HttpRpcTests, Whitelists)
{
    // The request most rows send; a row's options decide whether it passes.
    const std::string call{R"({"method":"uptime","id":1})"};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, int>> calls; // (body, status) by user "u" with password "p"
    };
    // Several lists for one user are intersected: {uptime, help}, {help, uptime, getrpcinfo} and
    // {uptime} leave uptime. Commas and blanks both separate names. Once a list exists, users
    // without one are denied unless the default is set to 0; set to 1, it denies even when there
    // are no lists. A forbidden batch element gives 403, a non-object element 400, and text that
    // doesn't parse 500 before any list is looked at.
    const Case cases[] = {
        {"intersection",
         {"-rpcwhitelist=u:uptime,help", "-rpcwhitelist=u:help uptime,getrpcinfo", "-rpcwhitelist=u:uptime"},
         {{call, 200}, {R"({"method":"help","id":1})", 403}, {R"({"method":"getrpcinfo","id":1})", 403}}},
        {"user only: empty list", {"-rpcwhitelist=u"}, {{call, 403}}},
        {"other user listed, default denies", {"-rpcwhitelist=v:uptime"}, {{call, 403}}},
        {"other user listed, default off", {"-rpcwhitelist=v:uptime", "-rpcwhitelistdefault=0"}, {{call, 200}}},
        {"default on without lists", {"-rpcwhitelistdefault=1"}, {{call, 403}}},
        {"batch with one forbidden element runs nothing",
         {"-rpcwhitelist=u:uptime"},
         {{R"([{"method":"uptime","id":1},{"method":"stop","id":2}])", 403},
          {R"([{"method":"uptime","id":1},5])", 400},
          {R"([{"method":"uptime","id":1}])", 200}}},
        // The first "method" counts, for the check and for the call alike.
        {"repeated method", {"-rpcwhitelist=u:uptime"},
         {{R"({"method":"uptime","method":"stop","id":1})", 200},
          {R"([{"method":"uptime","method":"stop","id":1}])", 200},
          {R"({"method":"stop","method":"uptime","id":1})", 403}}},
        {"parse error before the whitelist", {"-rpcwhitelistdefault=1"}, {{"{bad", 500}}},
    };
    for (const auto& c : cases) {
        LogWatcher log;
        Server server;
        // Copied because the table is const and user "u" needs the same credential added in every
        // row.
        std::vector<std::string> options{c.options};
        // HMAC-SHA-256("s", "p")
        options.push_back("-rpcauth=u:s$" + std::string{"9d97373bced51883ef60d48f996df9497e2f90a9e680d273e90ce8ff5a88daf2"});
        ASSERT_TRUE(server.Start(options)) << c.name;
        for (const auto& [body, status] : c.calls) {
            const Reply r{server.Call(body, BasicAuth("u:p"))};
            EXPECT_EQ(r.status, status) << c.name << ": " << body;
            if (status == 403) {
                // A refusal has no JSON error body; the reason goes to the log.
                EXPECT_EQ(r.body, "") << c.name;
            }
        }
        // Some rows name `stop` in a forbidden batch or as a second "method". A count of zero
        // shows that none of them ran it.
        EXPECT_EQ(server.shutdown_requests, 0) << c.name;
    }
}

// Names from the client cannot start a new log line.
TEST(HttpRpcTests, WhitelistWarningsAreSanitized)
{
    LogWatcher log;
    Server server;
    // Usable for both users below, since the hash covers the salt and the password but not the
    // user name.
    const std::string hash{"9d97373bced51883ef60d48f996df9497e2f90a9e680d273e90ce8ff5a88daf2"}; // ("s", "p")
    // Here "\n" is a real line break inside the user name. This user has no list of its own and is
    // refused because one exists for u.
    ASSERT_TRUE(server.Start({"-rpcwhitelist=u:uptime", "-rpcauth=u:s$" + hash, "-rpcauth=x\nFAKE:s$" + hash}));
    // In the raw string "\n" is a JSON escape that becomes a line break once the server parses it.
    // The log must show the name without the break and the brackets: "stopFAKE line".
    EXPECT_EQ(server.Call(R"({"method":"stop\n[FAKE] line","id":1})", BasicAuth("u:p")).status, 403);
    EXPECT_EQ(server.Call(R"([{"method":"stop\r\nFAKE2","id":1}])", BasicAuth("u:p")).status, 403);
    EXPECT_EQ(server.Call(R"({"method":"uptime","id":1})", BasicAuth("x\nFAKE:p")).status, 403);
    // One copy for all checks, so they look at the same text and a failure prints it.
    const std::string lines{log.Lines()};
    EXPECT_NE(lines.find("RPC User u not allowed to call method stopFAKE line\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("RPC User u not allowed to call method stopFAKE2\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("RPC User xFAKE not allowed to call any methods\n"), std::string::npos) << lines;
    // Catches a forged line from either source, the user name or the method name, whatever text
    // comes after it.
    EXPECT_EQ(lines.find("\nFAKE"), std::string::npos) << lines;
    EXPECT_EQ(server.shutdown_requests, 0);
}

} // namespace
