// The wallet's command table and the shared request helpers, in-process: the
// fixed rows, how entries are built and run, requests without a wallet
// context, and the helpers' tables of cases.
#include <interfaces/wallet.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/rpc/util.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/wallet.h>

#include "node_wallet_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// The error object a call throws: {code, message}; code 0 when none.
std::pair<int, std::string> ErrorOf(const std::function<void()>& fn)
{
    // Only a thrown UniValue is turned into a result. Any other exception, such as the
    // std::runtime_error from Entry or a UniValue::type_error, passes through and fails the
    // calling test, so code 0 means that fn returned normally.
    try {
        fn();
    } catch (const UniValue& e) {
        return {e["code"].get_int<int>(), e["message"].get_str()};
    }
    return {0, ""};
}

TEST(WalletRpcTable, FixedRowsInOrder)
{
    // The order matters as well as the set of names: row i must carry NAMES[i]. A new command
    // needs its name at the matching position here, and both size checks below must be raised with
    // it.
    constexpr const char* NAMES[]{
        "fundrawtransaction", "abandontransaction", "abortrescan", "backupwallet", "bumpfee", "psbtbumpfee",
        "createwallet", "createwalletdescriptor", "restorewallet", "encryptwallet", "getaddressesbylabel",
        "getaddressinfo", "getbalance", "gethdkeys", "getnewaddress", "getrawchangeaddress", "getreceivedbyaddress",
        "getreceivedbylabel", "gettransaction", "getbalances", "getwalletinfo", "importdescriptors",
        "importprunedfunds", "keypoolrefill", "listaddressgroupings", "listdescriptors", "listlabels",
        "listlockunspent", "listreceivedbyaddress", "listreceivedbylabel", "listsinceblock", "listtransactions",
        "listunspent", "listwalletdir", "listwallets", "loadwallet", "lockunspent", "migratewallet",
        "removeprunedfunds", "rescanblockchain", "send", "sendmany", "sendtoaddress", "setlabel", "setwalletflag",
        "signmessage", "signrawtransactionwithwallet", "simulaterawtransaction", "sendall", "unloadwallet",
        "walletcreatefundedpsbt", "walletdisplayaddress", "walletlock", "walletpassphrase", "walletpassphrasechange",
        "walletprocesspsbt"};
    const auto rows = WalletRpcRows();
    // This has to stop the test on a mismatch, because the loop indexes NAMES, which holds 56
    // names, by row number; a longer table would read past its end.
    ASSERT_EQ(rows.size(), 56u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_STREQ(rows[i].name, NAMES[i]) << i;
        // Row 0, fundrawtransaction, is the one wallet command listed under the raw transaction
        // category.
        EXPECT_STREQ(rows[i].category, i == 0 ? "rawtransactions" : "wallet") << rows[i].name;
    }

    // Every row has its definition: the live entries are the 56 rows, in
    // row order, each under its row's name.
    const auto live = WalletRpcCommands();
    // The loop below indexes the live entries with row numbers, so the sizes must agree before it
    // runs.
    ASSERT_EQ(live.size(), 56u);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_NE(rows[i].builder, nullptr) << rows[i].name;
        EXPECT_EQ(live[i].name, rows[i].name);
        EXPECT_EQ(live[i].category, rows[i].category);
        // An entry's source_id is the address of its builder function as an integer, which ties
        // the entry to its row even if two definitions were to share a name.
        EXPECT_EQ(live[i].source_id, reinterpret_cast<intptr_t>(rows[i].builder));
    }

    // Built once: a second call sees the same entries.
    const auto again = WalletRpcCommands();
    // Comparing the data pointers shows that both calls refer to the same storage; equal contents
    // in a fresh copy would not pass. Entry depends on this too, since it returns a reference into
    // the table.
    EXPECT_EQ(again.data(), live.data());
    EXPECT_EQ(again.size(), live.size());
}

// Counts the calls of countedbuilder. It is global because the builder is passed as a plain
// function pointer and has nowhere else to keep state.
std::atomic<int> g_builds{0};
// A builder in the same form as the real ones. Its handler returns the build count at the moment
// it runs, so a request's own result shows how many definitions had been built by then.
RPCHelpMan countedbuilder()
{
    ++g_builds;
    return RPCHelpMan{"countedbuilder", "", {{"x", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, ""}},
                      RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return g_builds.load(); }};
}

TEST(WalletRpcTable, EntryBuildsTwiceThenOncePerRequest)
{
    // The counter outlives a single run of the test, so it starts again from zero here to keep the
    // exact counts below valid when tests are repeated.
    g_builds = 0;
    const CRPCCommand entry{"wallet", &countedbuilder};
    // Constructing the entry calls the builder twice, before any request has been made.
    EXPECT_EQ(g_builds, 2);
    EXPECT_EQ(entry.name, "countedbuilder");
    ASSERT_EQ(entry.arg_names.size(), 1u);
    JSONRPCRequest request;
    // A default request has null params; an empty array stands for a call without arguments, which
    // the single optional argument allows.
    request.params = UniValue{UniValue::VType::Array};
    for (int i = 1; i <= 3; ++i) {
        UniValue result;
        ASSERT_TRUE(entry.actor(request, result, true));
        // Each request builds the definition once more before its handler reads the counter: 2
        // builds from construction plus i requests gives 3, 4 and 5.
        EXPECT_EQ(result.get_int<int>(), 2 + i);
    }
}

// Finds an entry by exact name and returns a reference into the shared table. An unknown name
// throws std::runtime_error and not a UniValue, so ErrorOf lets it through and a misspelled
// command cannot pass for an RPC error.
const CRPCCommand& Entry(std::string_view name)
{
    for (const CRPCCommand& c : WalletRpcCommands()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no entry " + std::string{name});
}

// Calls the entry's actor directly, without a server or a dispatch table in between. An RPC error
// leaves as a thrown UniValue, which is why callers that expect one wrap this in ErrorOf.
UniValue RunEntry(std::string_view name, const JSONRPCRequest& request)
{
    UniValue result;
    Entry(name).actor(request, result, true);
    return result;
}

// The context is stored in a std::any, which matches on the exact type: tests pass &m_context, so
// the request holds a pointer and the fixture's context must outlive it. Without params the
// request carries an empty array, not null.
JSONRPCRequest Request(std::any context, std::string uri, UniValue params = UniValue{UniValue::VType::Array})
{
    JSONRPCRequest request;
    request.context = std::move(context);
    request.uri = std::move(uri);
    request.params = std::move(params);
    return request;
}

UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (const UniValue& v : values) params.push_back(v);
    return params;
}

class WalletRpcTest : public NodeWalletTest
{
};

TEST_F(WalletRpcTest, MissingContextComesFirst)
{
    ASSERT_TRUE(Create("w1", WALLET_FLAG_BLANK));
    WalletContext* null_context{nullptr};
    // Three ways to have no context: an empty any, an any of the wrong type, and one of the right
    // type whose pointer is null. The last passes a type check and is caught only by looking at
    // the pointer itself.
    const std::any contexts[]{std::any{}, std::any{42}, std::any{null_context}};
    struct Case {
        const char* command;
        const char* uri;
        UniValue params;
    };
    // Many of these would do something or fail differently with a real context: createwallet would
    // make w2, and unloadwallet would remove w1. Getting the same error from all 12 cases under
    // each of the 3 contexts shows that the context is checked before arguments, URI or wallet.
    const Case cases[]{
        {"getwalletinfo", "/", Params({})},
        {"getwalletinfo", "/wallet/w1", Params({})},
        {"setwalletflag", "/wallet/w1", Params({"avoid_reuse"})},
        {"createwallet", "/", Params({"w2"})},
        {"loadwallet", "/", Params({"w1"})},
        {"listwallets", "/", Params({})},
        {"unloadwallet", "/wallet/w1", Params({})},
        {"unloadwallet", "/", Params({"w1"})},
        {"getbalances", "/wallet/w1", Params({})},
        {"listunspent", "/", Params({})},
        {"lockunspent", "/wallet/w1", Params({true})},
        {"listreceivedbylabel", "/", Params({})},
    };
    for (const std::any& context : contexts) {
        for (const Case& c : cases) {
            const auto [code, message] = ErrorOf([&] { RunEntry(c.command, Request(context, c.uri, c.params)); });
            EXPECT_EQ(code, RPC_ERR_INTERNAL) << c.command << " " << c.uri;
            EXPECT_EQ(message, "Wallet context not found") << c.command << " " << c.uri;
        }
    }
    // Nothing was created or unloaded.
    EXPECT_EQ(ListLoadedWallets(m_context).size(), 1u);
    EXPECT_FALSE(fs::exists(WalletDir() / "w2"));
}

TEST_F(WalletRpcTest, WalletSelectionTable)
{
    const std::string none{"No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                           "(Note: A default wallet is no longer automatically created)"};
    const std::string several{"Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                              "through the /wallet/<walletname> URI path."};
    const std::string missing{"Requested wallet does not exist or is not loaded"};
    struct Case {
        const char* uri;
        const char* name; // the wallet chosen, or null for an error
        int code;
        const std::string* message;
    };
    // Runs one table against whatever wallets are loaded at that moment, so the test can repeat it
    // with none, one and two. The message pointer is followed only when name is null, which lets
    // the success rows leave it null.
    const auto run = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::shared_ptr<CWallet> got;
            const auto [code, message] = ErrorOf([&] { got = GetWalletForJSONRPCRequest(Request(&m_context, c.uri)); });
            if (c.name) {
                EXPECT_EQ(code, 0) << c.uri << " " << message;
                // Inside the lambda this ends only the current table, not the whole test; it also
                // guards the GetName call on the next line.
                ASSERT_TRUE(got) << c.uri;
                EXPECT_EQ(got->GetName(), c.name) << c.uri;
            } else {
                EXPECT_EQ(code, c.code) << c.uri;
                EXPECT_EQ(message, *c.message) << c.uri;
            }
        }
    };
    // With nothing loaded, a plain "/" reports that no wallet is loaded, while "/wallet/" counts
    // as a request for the wallet with the empty name and reports that one as missing.
    run({{"/", nullptr, RPC_ERR_WALLET_NOT_FOUND, &none},
         {"/wallet/", nullptr, RPC_ERR_WALLET_NOT_FOUND, &missing}});
    ASSERT_TRUE(Create("a b"));
    // A single loaded wallet is chosen by any URI that names none. A name in the URI is
    // percent-decoded, so "a%20b" and "a b" both find the wallet, and is matched with its case:
    // "a%20B" does not.
    run({{"/", "a b", 0, nullptr},
         {"", "a b", 0, nullptr},
         {"/wallet/a%20b", "a b", 0, nullptr},
         {"/wallet/a b", "a b", 0, nullptr},
         {"/wallet/a%20B", nullptr, RPC_ERR_WALLET_NOT_FOUND, &missing},
         {"/wallet/", nullptr, RPC_ERR_WALLET_NOT_FOUND, &missing}});
    ASSERT_TRUE(Create("b"));
    // With two wallets the choice by default is gone and "/" becomes an error, but naming either
    // wallet still works.
    run({{"/", nullptr, RPC_ERR_WALLET_NOT_SPECIFIED, &several},
         {"/wallet/b", "b", 0, nullptr},
         {"/wallet/", nullptr, RPC_ERR_WALLET_NOT_FOUND, &missing},
         {"/wallet/a%20b", "a b", 0, nullptr},
         {"/wallet/x", nullptr, RPC_ERR_WALLET_NOT_FOUND, &missing},
         // Only the "/wallet/" prefix names a wallet.
         {"/walleta%20b", nullptr, RPC_ERR_WALLET_NOT_SPECIFIED, &several}});
}

TEST_F(WalletRpcTest, RequireUnlockedWalletOnlyRefusesALockedWallet)
{
    auto plain = Create("plain");
    auto secret = Create("secret", 0, "pass");
    ASSERT_TRUE(plain && secret);
    EXPECT_EQ(ErrorOf([&] { RequireUnlockedWallet(*plain); }).first, 0);
    // Creating a wallet with a passphrase leaves it locked. Checking that first makes sure the
    // refusal below comes from the lock.
    ASSERT_TRUE(secret->IsLocked());
    EXPECT_EQ(ErrorOf([&] { RequireUnlockedWallet(*secret); }),
              (std::pair<int, std::string>{RPC_ERR_WALLET_UNLOCK_NEEDED,
                                           "Error: Please enter the wallet passphrase with walletpassphrase first."}));
    ASSERT_TRUE(secret->Unlock(SecureString{"pass"}));
    EXPECT_EQ(ErrorOf([&] { RequireUnlockedWallet(*secret); }).first, 0);
}

TEST_F(WalletRpcTest, ConcurrentRequestsEachGetTheirAnswer)
{
    ASSERT_TRUE(Create("w1"));
    // Declared before the promise so that it is destroyed after it. On an early exit the abandoned
    // promise wakes the waiting threads, and the futures from std::async, whose destructors block,
    // can then finish.
    std::vector<std::future<UniValue>> answers;
    std::promise<void> go;
    std::shared_future<void> start{go.get_future().share()};
    for (int i = 0; i < 4; ++i) {
        // The async policy forces a real thread per request; a deferred task would run one after
        // another inside get(). Each task copies the shared future and waits on it, so set_value
        // releases all four together.
        answers.push_back(std::async(std::launch::async, [&, start] {
            start.wait();
            return RunEntry("getwalletinfo", Request(&m_context, "/wallet/w1"));
        }));
    }
    go.set_value();
    for (auto& answer : answers) {
        // get() rethrows whatever the request threw in its thread, so a failed request also fails
        // the test here.
        const UniValue info = answer.get();
        EXPECT_EQ(info["walletname"].get_str(), "w1");
        EXPECT_EQ(info["format"].get_str(), "sqlite");
    }
}

TEST(WalletRpcHelpers, ParseLabel)
{
    struct Case {
        UniValue in;
        std::optional<std::string> out;
        int code;
    };
    // Null and the empty string both give the empty label. Only a lone "*" is refused; an asterisk
    // within a longer label, as in "**" or "a*", is kept as it stands.
    const Case cases[]{
        {UniValue{}, "", 0},
        {"", "", 0},
        {"a", "a", 0},
        {"**", "**", 0},
        {"a*", "a*", 0},
        {"*", std::nullopt, RPC_ERR_WALLET_INVALID_LABEL},
    };
    for (const Case& c : cases) {
        std::string got;
        const auto [code, message] = ErrorOf([&] { got = ParseLabel(c.in); });
        EXPECT_EQ(code, c.code) << c.in.write();
        if (c.out) {
            EXPECT_EQ(got, *c.out);
        } else {
            EXPECT_EQ(message, "Invalid label name");
        }
    }
    // A value that is neither null nor a string throws type_error, which is not a UniValue, so
    // ErrorOf could not report it.
    EXPECT_THROW(ParseLabel(UniValue{1}), UniValue::type_error);
}

TEST(WalletRpcHelpers, ThrowWalletLoadErrorByStatus)
{
    const bilingual_str error{Untranslated("the text")};
    struct Case {
        int status;
        int code;
    };
    // Statuses are plain integers so that the table pins the numeric value of each one: reordering
    // the enum would show up here. The values 255 and -1 check that an unexpected status still
    // throws, with code -4.
    const Case cases[]{{0, -4},  {1, -4},  {2, -18},  {3, -18}, {4, -35}, {5, -36}, {6, -18},  {7, -4},
                       {8, -4},  {9, -4},  {10, -16}, {11, -8}, {12, -8}, {13, -4}, {255, -4}, {-1, -4}};
    for (const Case& c : cases) {
        const auto [code, message] =
            ErrorOf([&] { ThrowWalletLoadError(nullptr, static_cast<DatabaseStatus>(c.status), error); });
        EXPECT_EQ(code, c.code) << c.status;
        EXPECT_EQ(message, "the text") << c.status;
    }
}

TEST_F(WalletRpcTest, WalletBoundHelpers)
{
    auto wallet = Create("w1");
    ASSERT_TRUE(wallet);
    // A wallet that is loaded never throws its load error.
    EXPECT_EQ(ErrorOf([&] { ThrowWalletLoadError(wallet, DatabaseStatus::LOAD_FAILED, {}); }).first, 0);

    // Avoid reuse: null follows the flag, true needs it.
    struct Case {
        bool flag;
        UniValue in;
        std::optional<bool> out;
    };
    // An explicit false is accepted whether or not the flag is set. An explicit true without the
    // flag is an error rather than being quietly treated as false.
    const Case cases[]{{false, UniValue{}, false}, {false, false, false}, {false, true, std::nullopt},
                       {true, UniValue{}, true},   {true, false, false},  {true, true, true}};
    for (const Case& c : cases) {
        // All cases share one wallet, so the flag is set or cleared each time instead of relying
        // on what the previous case left behind.
        if (c.flag) {
            wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
        } else {
            wallet->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
        }
        bool got{false};
        const auto [code, message] = ErrorOf([&] { got = ResolveAvoidReuse(*wallet, c.in); });
        if (c.out) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(got, *c.out) << c.flag << " " << c.in.write();
        } else {
            EXPECT_EQ(code, RPC_ERR_WALLET);
            EXPECT_EQ(message, "wallet does not have the \"avoid reuse\" feature enabled");
        }
    }
    EXPECT_THROW(ResolveAvoidReuse(*wallet, UniValue{"yes"}), UniValue::type_error);

    // The member is replaced, never doubled, "hash" before "height".
    UniValue obj{UniValue::VType::Object};
    obj.push_kv("a", 1);
    obj.push_kv("lastprocessedblock", "stale");
    obj.push_kv("b", 2);
    {
        LOCK(wallet->m_wallet_mutex);
        // Called twice under the wallet mutex: the first call replaces the "stale" string, the
        // second replaces the object written by the first. The key keeps its place between "a" and
        // "b" both times.
        AppendLastProcessedBlock(obj, *wallet);
        AppendLastProcessedBlock(obj, *wallet);
    }
    ASSERT_EQ(obj.get_keys(), (std::vector<std::string>{"a", "lastprocessedblock", "b"}));
    const UniValue& block = obj["lastprocessedblock"];
    ASSERT_EQ(block.get_keys(), (std::vector<std::string>{"hash", "height"}));
    EXPECT_EQ(block["hash"].get_str(), wallet->GetLastBlockHash().GetHex());
    EXPECT_EQ(block["height"].get_int<int>(), wallet->GetLastBlockHeight());
}

TEST_F(WalletRpcTest, ParentDescriptorsOfAScript)
{
    // A blank wallet starts without descriptors of its own, so the two added below are the only
    // possible parents. With private keys disabled it can take descriptors that hold just a public
    // key.
    auto wallet = Create("watch", WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    ASSERT_TRUE(wallet);
    const std::string key{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
    CScript owned;
    {
        LOCK(wallet->m_wallet_mutex);
        // Both descriptors cover the same witness script: for a compressed key, combo() expands to
        // several scripts, and the wpkh() one is among them. That gives the script two parents.
        for (const std::string& text : {"wpkh(" + key + ")", "combo(" + key + ")"}) {
            FlatSigningProvider keys;
            std::string error;
            auto parsed = ParseDescriptor(text, keys, error);
            ASSERT_EQ(parsed.size(), 1u) << error;
            WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 0, 0};
            ASSERT_TRUE(wallet->AddWalletDescriptor(desc, keys, "", false));
        }
        FlatSigningProvider keys;
        std::string error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expands the wpkh descriptor on its own to obtain the script it pays to. There is no
        // wildcard in it, so position 0 yields its single script.
        ASSERT_TRUE(ParseDescriptor("wpkh(" + key + ")", keys, error).at(0)->Expand(0, keys, scripts, out));
        owned = scripts.at(0);
    }

    // An existing member is replaced.
    UniValue entry{UniValue::VType::Object};
    entry.push_kv("parent_descs", "stale");
    PushParentDescriptors(*wallet, owned, entry);
    ASSERT_EQ(entry.get_keys(), std::vector<std::string>{"parent_descs"});
    std::set<std::string> prefixes;
    for (size_t i = 0; i < entry["parent_descs"].size(); ++i) {
        // Six characters are enough to tell the two apart: "wpkh(" plus the key's first digit, or
        // "combo(". A set is used so that the order of the parents does not matter; the separate
        // size check catches a parent listed twice.
        prefixes.insert(entry["parent_descs"][i].get_str().substr(0, 6));
    }
    EXPECT_EQ(entry["parent_descs"].size(), 2u);
    EXPECT_EQ(prefixes, (std::set<std::string>{"wpkh(0", "combo("}));

    UniValue other{UniValue::VType::Object};
    PushParentDescriptors(*wallet, CScript{} << OP_1, other);
    // A script without parents still gets the member, as an empty array. The type is checked
    // because a missing member would also have size 0.
    EXPECT_TRUE(other["parent_descs"].is_array());
    EXPECT_EQ(other["parent_descs"].size(), 0u);
}

TEST_F(WalletRpcTest, UnloadWaitsForTheLastHolder)
{
    std::unique_ptr<interfaces::Wallet> held;
    {
        // The inner scope drops the local pointer, so that afterwards held is the test's only
        // reference to the wallet.
        auto wallet = Create("held", WALLET_FLAG_BLANK);
        ASSERT_TRUE(wallet);
        held = interfaces::MakeWallet(m_context, wallet);
    }
    // The command does not return while someone still holds the wallet, so it runs in its own
    // thread and the test stays free to release it.
    auto unloaded = std::async(std::launch::async, [&] {
        return RunEntry("unloadwallet", Request(&m_context, "/wallet/held"));
    });
    // Out of the list first, then waiting for the holder.
    for (int i = 0; i < 6000 && !ListLoadedWallets(m_context).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_TRUE(ListLoadedWallets(m_context).empty());
    // A zero wait only asks for the state: timeout means that the command is still running
    // although the list is already empty.
    EXPECT_EQ(unloaded.wait_for(std::chrono::seconds{0}), std::future_status::timeout);
    held.reset();
    const UniValue result = unloaded.get();
    EXPECT_TRUE(result.is_object());
    EXPECT_EQ(result.size(), 0u);
    // Released: it loads again.
    EXPECT_EQ(RunEntry("loadwallet", Request(&m_context, "/", Params({"held"})))["name"].get_str(), "held");
}

TEST_F(WalletRpcTest, UnloadRefusedWhileRescanning)
{
    auto wallet = Create("busy", WALLET_FLAG_BLANK);
    ASSERT_TRUE(wallet);
    {
        // The scope bounds the rescan: the reservation ends when reserver is destroyed, after
        // which the unload at the end of the test is accepted.
        WalletRescanReserver reserver(*wallet);
        ASSERT_TRUE(reserver.reserve());
        const auto [code, message] =
            ErrorOf([&] { RunEntry("unloadwallet", Request(&m_context, "/", Params({"busy"}))); });
        EXPECT_EQ(code, RPC_ERR_WALLET);
        EXPECT_EQ(message, "Wallet is currently rescanning. Abort existing rescan or wait.");
        // The refusal must leave everything as it was: the wallet stays in the list and the
        // reservation stays in force.
        EXPECT_EQ(ListLoadedWallets(m_context).size(), 1u);
        EXPECT_TRUE(reserver.isReserved());
        // getwalletinfo shows the scan as an object while it runs.
        const UniValue info = RunEntry("getwalletinfo", Request(&m_context, "/wallet/busy"));
        ASSERT_TRUE(info["scanning"].is_object());
        EXPECT_EQ(info["scanning"].get_keys(), (std::vector<std::string>{"duration", "progress"}));
    }
    // The test's own pointer has to go first. The unload below runs on this same thread and waits
    // for the last holder, so it would never return while this pointer was alive.
    wallet.reset();
    EXPECT_TRUE(RunEntry("unloadwallet", Request(&m_context, "/wallet/busy")).empty());
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
}

} // namespace

TEST(WalletRpcHelpers, BumpResultCodes)
{
    using feebumper::BumpResult;
    // The codes are written as numbers, not constants, because clients see the numbers; changing a
    // constant's value would fail here.
    const std::pair<BumpResult, int> CASES[]{
        {BumpResult::UNKNOWN_TRANSACTION, -5}, {BumpResult::BAD_REQUEST, -32600}, {BumpResult::BAD_PARAMETER, -8},
        {BumpResult::WALLET_FAILURE, -4},     {BumpResult::OTHER_FAILURE, -1},
    };
    for (const auto& [result, code] : CASES) EXPECT_EQ(BumpResultRpcCode(result), code) << static_cast<int>(result);
}

TEST(WalletRpcHelpers, OneBumpDefinitionForBothCommands)
{
    // Only the exact name selects the PSBT form.
    for (const std::string name : {"psbtbumpfee", "PSBTBUMPFEE", "psbtbumpfee ", "bumpfee"}) {
        const std::string help{bumpfee_helper(name).ToString()};
        const bool psbt{help.find("Returns a PSBT instead of creating and signing a new transaction.\n") !=
                        std::string::npos};
        EXPECT_EQ(psbt, name == "psbtbumpfee") << name;
        // The documented result has to agree with the description: the PSBT form lists "psbt" and
        // no "txid", the plain form the reverse.
        EXPECT_EQ(help.find("\"psbt\" : \"str\"") != std::string::npos, psbt) << name;
        EXPECT_EQ(help.find("\"txid\" : \"hex\"") != std::string::npos, !psbt) << name;
    }
}
