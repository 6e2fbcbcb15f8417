/*
 * Checks how JSON-RPC requests are parsed and replies written, and how the RPC authentication
 * cookie is created, read and removed. The parsing tests turn JSON text into a JSONRPCRequest and
 * compare the written reply character for character, so member order and absent members count as
 * much as values. The cookie tests share a fixture that points the process-wide arguments and
 * chain choice at a temporary regtest directory and puts them back afterwards. There the cookie
 * goes first to a temporary path and then to its final one, and a global flag records whether this
 * process wrote it.
 */
#include <rpc/request.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <logging.h>
#include <rpc/fixture.h>
#include <rpc/protocol.h>
#include <util/chaintype.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

using rpctest::Json;

namespace {

// One row of the dialect table. A row with a null method has its reply compared and nothing else.
struct ParseCase {
    const char* request;
    const char* method; // nullptr: parsing fails
    const char* reply;  // the reply with params as the result, or the error reply
    // Read only when method is set, so the false in a failing row is filler.
    bool one_way;
};

// The reply an endpoint writes: the params echoed as the result, or the
// parse error with whatever id and dialect were read before it.
std::string ReplyFor(const UniValue& value, JSONRPCRequest& req)
{
    // The request belongs to the caller and is filled in place, so the fields set before a throw
    // are still there for the handler.
    try {
        req.parse(value);
    } catch (const UniValue& error) {
        return JSONRPCReplyObj(UniValue{}, error, req.id, req.json_version).write();
    }
    // A null UniValue stands for "no error": the legacy dialect writes it as "error":null, while
    // 2.0 leaves the member out.
    return JSONRPCReplyObj(req.params, UniValue{}, req.id, req.json_version).write();
}

} // namespace

TEST(RpcRequest, ParseAndReplyDialects)
{
    // The replies pin the order of the checks. In {"jsonrpc":2,"method":"m","id":3} the version is
    // refused, yet the reply carries id 3 although it comes last in the text, so the id is read
    // first. The version follows, since a bad method under "2.0" is already answered in the 2.0
    // form. A refused version is itself answered in the legacy form.
    const ParseCase cases[]{
        // Legacy without id: both members, no "id".
        {R"({"method":"getblockcount"})", "getblockcount", R"({"result":[],"error":null})", false},
        // 2.0 with a present null id: "id": null, no "error".
        {R"({"jsonrpc":"2.0","method":"getblockcount","id":null})", "getblockcount",
         R"({"jsonrpc":"2.0","result":[],"id":null})", false},
        // 2.0 without id: a notification.
        {R"({"jsonrpc":"2.0","method":"getblockcount"})", "getblockcount", R"({"jsonrpc":"2.0","result":[]})", true},
        {R"({"jsonrpc":"1.0","method":"m","id":1,"params":[1,"a"]})", "m", R"({"result":[1,"a"],"error":null,"id":1})", false},
        {R"({"jsonrpc":null,"method":"m","id":"x","params":{"k":2}})", "m", R"({"result":{"k":2},"error":null,"id":"x"})", false},
        {R"({"jsonrpc":"2.0","method":"m","id":[1],"params":null})", "m", R"({"jsonrpc":"2.0","result":[],"id":[1]})", false},
        {R"({"jsonrpc":2,"method":"m","id":3})", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"jsonrpc field must be a string"},"id":3})", false},
        {R"({"jsonrpc":"2","method":"m","id":7})", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"JSON-RPC version not supported"},"id":7})", false},
        {R"({"method":null,"id":1})", nullptr, R"({"result":null,"error":{"code":-32600,"message":"Missing method"},"id":1})", false},
        {R"({"id":1})", nullptr, R"({"result":null,"error":{"code":-32600,"message":"Missing method"},"id":1})", false},
        {R"({"method":1,"id":1})", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":1})", false},
        // Dialect already known when the method check fails.
        {R"({"jsonrpc":"2.0","method":1,"id":4})", nullptr,
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Method must be a string"},"id":4})", false},
        {R"({"method":"m","params":"x"})", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"}})", false},
        {R"({"method":"m","params":5,"id":2})", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":2})", false},
        // Not an object: the id keeps its default, present and null.
        {R"([{"method":"m","id":1}])", nullptr,
         R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})", false},
        {R"(5)", nullptr, R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})", false},
        // Repeated members: the first occurrence counts.
        {R"({"method":"first","id":1,"params":[1],"method":"second","id":2,"params":"x","jsonrpc":"2.0","jsonrpc":5})",
         "first", R"({"jsonrpc":"2.0","result":[1],"id":1})", false},
    };
    for (const auto& c : cases) {
        // A fresh request per row, so that no id or dialect carries over from the row before.
        JSONRPCRequest req;
        // Runs ahead of the checks below because it is what fills req.
        EXPECT_EQ(ReplyFor(Json(c.request), req), c.reply) << c.request;
        if (c.method) {
            EXPECT_EQ(req.method, c.method) << c.request;
            EXPECT_EQ(req.IsOneWay(), c.one_way) << c.request;
        }
    }
}

TEST(RpcRequest, LogLineSanitizesOutsideText)
{
    // Enabled before parsing so that the lines searched for below can appear in the log.
    LogInstance().EnableCategory(VeltrixLog::RPC);
    testlib::LogCapture log;
    JSONRPCRequest req;
    // The line break and the brackets are dropped from the log while the space stays, which gives
    // "bobforged line". A line break let through would allow a user name to start a log line of
    // its own.
    req.auth_user = "bob\n[forged] line";
    req.peer_address = "127.0.0.1:5000";
    // The escapes sit in a raw string, so it is the JSON parser that decodes them, into a line
    // feed and a bell character.
    req.parse(Json(R"({"method":"get\nblock\u0007count"})"));
    // The stored method keeps both control characters. Cleaning applies to the logged text, so the
    // dispatcher still sees the name as it was sent.
    EXPECT_EQ(req.method, "get\nblock\acount");
    // A process-wide switch, on for the second parse alone and switched off again so that later
    // tests log without addresses.
    g_log_ips = true;
    req.parse(Json(R"({"method":"x"})"));
    g_log_ips = false;
    const std::string lines{log.Take()};
    // The line break at the end of the searched text proves that no peeraddr follows the user
    // while the switch is off.
    EXPECT_NE(lines.find("ThreadRPCServer method=getblockcount user=bobforged line\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ThreadRPCServer method=x user=bobforged line peeraddr=127.0.0.1:5000\n"), std::string::npos) << lines;
}

TEST(RpcRequest, ReplyAndRequestObjects)
{
    EXPECT_EQ(JSONRPCError(-8, "bad").write(), R"({"code":-8,"message":"bad"})");
    // With no id given the reply has no "id" member at all, unlike a present null id, and under
    // 2.0 the null result is left out too.
    EXPECT_EQ(JSONRPCReplyObj(UniValue{}, JSONRPCError(-1, "e"), std::nullopt, JSONRPCDialect::V2_0).write(),
              R"({"jsonrpc":"2.0","error":{"code":-1,"message":"e"}})");
    EXPECT_EQ(JSONRPCRequestObj("getinfo", Json("[1]"), UniValue{5}).write(),
              R"({"method":"getinfo","params":[1],"id":5,"jsonrpc":"2.0"})");
}

TEST(RpcRequest, BatchReorderingAndIdFailures)
{
    // Replies may arrive in any order and are placed at the index given by their id: here 2, 0, 1
    // puts "c" last and "a" first.
    const auto batch{JSONRPCProcessBatchReply(Json(R"([{"id":2,"result":"c"},{"id":0,"result":"a"},{"id":1,"result":"b"}])"))};
    ASSERT_EQ(batch.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(batch[i]["id"].get_int<int>(), i);
    EXPECT_EQ(batch[0]["result"].get_str(), "a");
    EXPECT_TRUE(JSONRPCProcessBatchReply(Json("[]")).empty());
    // A later duplicate replaces; an unnamed position stays null.
    const auto dup{JSONRPCProcessBatchReply(Json(R"([{"id":0,"r":1},{"id":0,"r":2}])"))};
    EXPECT_EQ(dup[0]["r"].get_int<int>(), 2);
    EXPECT_TRUE(dup[1].is_null());

    // A batch that must be refused. The message is null for type errors, whose text is not
    // compared.
    struct Failure {
        const char* batch;
        const char* message;
        bool type_error;
    };
    // An id must be below the number of members, so id 1 in a batch of one is already too large,
    // and -1 gets the same message. 3000000000 exceeds the 32-bit maximum of 2147483647 and
    // therefore fails in the integer conversion, before the size comparison.
    const Failure failures[]{
        {R"([{"id":-1}])", "Batch member id is larger than batch size", false},
        {R"([{"id":1}])", "Batch member id is larger than batch size", false},
        {R"([{"id":1.5}])", "JSON integer out of range", false},
        {R"([{"id":3000000000}])", "JSON integer out of range", false},
        {R"([{"id":"0"}])", nullptr, true},
        {R"([{"result":1}])", nullptr, true},
        {R"([1])", "Batch member must be an object", false},
        {R"({"id":0})", "Batch must be an array", false},
    };
    for (const auto& f : failures) {
        try {
            JSONRPCProcessBatchReply(Json(f.batch));
            ADD_FAILURE() << f.batch;
        } catch (const UniValue::type_error&) {
            // This handler has to stand first: type_error derives from std::runtime_error, and the
            // general handler would otherwise take both kinds.
            EXPECT_TRUE(f.type_error) << f.batch;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(f.type_error) << f.batch;
            if (f.message) { EXPECT_STREQ(e.what(), f.message) << f.batch; }
        }
    }
}

// Gives each test an empty regtest data directory and resets the global state the cookie functions
// depend on. Tests that change options call Use() again after SetUp().
class RpcCookie : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain must be regtest for the network directory to be the "regtest" subdirectory
        // that m_net names.
        SelectBaseParams(ChainType::REGTEST);
        m_net = m_dir.path() / "regtest";
        fs::create_directories(m_net);
        // DeleteAuthCookie() acts on this flag. Left set by an earlier test, it would allow the
        // removal of a cookie this test did not generate.
        g_cookie_written = false;
        Use({});
    }
    // Arguments, chain and flag are process-wide, so they go back to neutral values for the tests
    // that follow in the same process.
    void TearDown() override
    {
        g_cookie_written = false;
        rpctest::SetArgs({});
        SelectBaseParams(ChainType::MAIN);
    }
    // Replaces the whole argument set. The data directory is put in front on each call, so a test
    // that passes one option still works inside its temporary directory.
    void Use(std::vector<std::string> extra)
    {
        extra.insert(extra.begin(), "-datadir=" + m_dir.text());
        rpctest::SetArgs(extra);
    }
    // Returns the nine permission bits. The mask removes the file type bits, which would make a
    // comparison with 0600 fail.
    static mode_t Mode(const fs::path& p)
    {
        struct stat st;
        EXPECT_EQ(::stat(fs::PathToUtf8(p).c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    testlib::TempDir m_dir;
    fs::path m_net;
    // Outputs of GenerateAuthCookie(), which fills in both the user name and the password.
    std::string m_user, m_password;
};

TEST_F(RpcCookie, WrittenOwnerOnlyWhateverTheUmask)
{
    const fs::path cookie{m_net / ".cookie"};
    ASSERT_EQ(AuthCookiePath(), cookie);
    ASSERT_EQ(AuthCookiePath(true), m_net / ".cookie.tmp");
    // A stale temporary file of wider mode must not lend the cookie its bits.
    testlib::WriteText(m_net / ".cookie.tmp", "stale");
    ::chmod(fs::PathToUtf8(m_net / ".cookie.tmp").c_str(), 0644);

    // Under umask 022 a file created with mode 0666 ends up 0644, so a result of 0600 has to come
    // from the cookie code. The umask belongs to the process and is restored right after the call.
    const mode_t old_umask{::umask(022)};
    testlib::LogCapture log;
    const auto result{GenerateAuthCookie(std::nullopt, m_user, m_password)};
    ::umask(old_umask);
    ASSERT_EQ(result, GenerateAuthCookieResult::CREATED);

    const std::string text{testlib::ReadText(cookie)};
    // 10 characters of "__cookie__", one colon and 64 hex digits make 75.
    EXPECT_EQ(text.size(), 75u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(m_user, "__cookie__");
    EXPECT_EQ(m_password.size(), 64u);
    EXPECT_EQ(m_password.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text, "__cookie__:" + m_password);
    EXPECT_EQ(Mode(cookie), 0600u);
    // The temporary file became the cookie through the rename, so nothing is left at its path.
    EXPECT_FALSE(fs::exists(m_net / ".cookie.tmp"));
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("Generated RPC authentication cookie " + fs::PathToUtf8(cookie)), std::string::npos) << lines;
    EXPECT_NE(lines.find("Permissions used for cookie: rw-------"), std::string::npos) << lines;

    std::string read;
    EXPECT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, text);

    // A new start draws a new password.
    std::string second;
    // The existing cookie is no obstacle: the rename replaces it, and the new password replaces
    // the old one.
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, m_user, second), GenerateAuthCookieResult::CREATED);
    EXPECT_NE(second, m_password);

    // Takes effect because this process generated the cookie; compare the tests where generation
    // fails.
    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(cookie));
    EXPECT_FALSE(ReadAuthCookie(&read));
}

TEST_F(RpcCookie, GroupPermissionsAndTheirLogLine)
{
    testlib::LogCapture log;
    ASSERT_EQ(GenerateAuthCookie(InterpretPermString("group"), m_user, m_password), GenerateAuthCookieResult::CREATED);
    // "group" adds read access for the group to the owner's read and write: 0600 becomes 0640.
    EXPECT_EQ(Mode(m_net / ".cookie"), 0640u);
    const std::string lines{log.Take()};
    const std::string tail{"Permissions used for cookie: rw-r-----"};
    const size_t at{lines.find(tail)};
    ASSERT_NE(at, std::string::npos) << lines;
    // The rest of the captured log is a single line break, so the permissions line is the last one
    // and holds nothing after the mode.
    EXPECT_EQ(lines.substr(at + tail.size()), "\n");
}

TEST_F(RpcCookie, FailedRenameLeavesNoCookie)
{
    // A directory at the final path makes the rename fail.
    fs::create_directories(m_net / ".cookie");
    testlib::LogCapture log;
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, m_user, m_password), GenerateAuthCookieResult::FAILED);
    // The temporary file holds a complete credential, so a failed rename has to remove it as well.
    EXPECT_FALSE(fs::exists(m_net / ".cookie.tmp"));
    EXPECT_TRUE(fs::is_directory(m_net / ".cookie"));
    // The flag is set on success only, which turns the DeleteAuthCookie() below into a no-op.
    EXPECT_FALSE(g_cookie_written);
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("Unable to rename cookie authentication file " + fs::PathToUtf8(m_net / ".cookie.tmp") + " to " +
                         fs::PathToUtf8(m_net / ".cookie")),
              std::string::npos)
        << lines;
    // Nothing of ours to remove: the directory stays.
    DeleteAuthCookie();
    EXPECT_TRUE(fs::is_directory(m_net / ".cookie"));
}

TEST_F(RpcCookie, UnopenableTemporaryFile)
{
    // A directory at the temporary path makes opening it for writing fail, so the final path is
    // not touched.
    fs::create_directories(m_net / ".cookie.tmp");
    testlib::WriteText(m_net / ".cookie", "__cookie__:other");
    testlib::LogCapture log;
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, m_user, m_password), GenerateAuthCookieResult::FAILED);
    EXPECT_NE(log.Take().find("Unable to open cookie authentication file " + fs::PathToUtf8(m_net / ".cookie.tmp") +
                              " for writing"),
              std::string::npos);
    // Another process's cookie is never removed.
    DeleteAuthCookie();
    EXPECT_EQ(testlib::ReadText(m_net / ".cookie"), "__cookie__:other");
}

TEST_F(RpcCookie, NegatedOptionDisablesTheCookie)
{
    Use({"-norpccookiefile"});
    EXPECT_TRUE(AuthCookiePath().empty());
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, m_user, m_password), GenerateAuthCookieResult::SKIPPED);
    EXPECT_FALSE(fs::exists(m_net / ".cookie"));
    // ReadAuthCookie() returns true here without writing to its output. A caller cannot take true
    // to mean that a cookie was read.
    std::string text{"untouched"};
    EXPECT_TRUE(ReadAuthCookie(&text));
    EXPECT_EQ(text, "untouched");
}

TEST_F(RpcCookie, RelativePathUnderTheNetworkDataDirectory)
{
    Use({"-rpccookiefile=auth/cookie"});
    fs::create_directories(m_net / "auth");
    // The suffix is appended to the whole file name, which keeps the temporary file in the
    // cookie's own directory.
    EXPECT_EQ(AuthCookiePath(true), m_net / "auth" / "cookie.tmp");
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, m_user, m_password), GenerateAuthCookieResult::CREATED);
    EXPECT_EQ(testlib::ReadText(m_net / "auth" / "cookie"), "__cookie__:" + m_password);

    testlib::TempDir other;
    const fs::path absolute{other.path() / "c"};
    // The earlier relative option is gone after this call, and an absolute path is used as given
    // instead of being joined to the data directory.
    Use({"-rpccookiefile=" + fs::PathToUtf8(absolute)});
    EXPECT_EQ(AuthCookiePath(), absolute);
}
