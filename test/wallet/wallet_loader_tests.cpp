// The wallet in the node: the start-up hook with its options, the loader as
// a chain client and its wallet operations, and start-up verification and
// loading, with the real chain interface of a regtest node.
#include <init.h>
#include <interfaces/init.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <walletinitinterface.h>
#include <wallet/interfaces.h>
#include <wallet/walletdb.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <node/init_test_util.h>

#include "bdb_fixture.h"
#include "node_wallet_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

using namespace wallet;
using namespace wallettest;

namespace {

using testlib::NodeArgs;
using testlib::UIMessages;

// Counts what SetupServerArgs registers, then parses -help and -help-debug on separate argument
// managers, because the debug-only options may appear in the second text alone.
TEST(WalletHook, OptionTableWithTheWallet)
{
    NodeArgs args;
    SetupServerArgs(args);
    size_t registrations{0};
    size_t hidden{0};
    for (const auto& [category, options] : args.m_options) {
        // A name counts once for each category that holds it, since the sizes of the per-category
        // maps are added up: 171 + 22 = 193.
        registrations += options.size();
        if (category == OptionsCategory::HIDDEN) hidden += options.size();
    }
    // The node's 171 and the wallet's 22.
    EXPECT_EQ(registrations, 193U);
    EXPECT_EQ(hidden, 23U + 2U);
    EXPECT_TRUE(g_wallet_init_interface.HasWalletSupport());

    std::string error;
    const char* help_argv[]{"veltrixd", "-help"};
    ASSERT_TRUE(args.ParseParameters(2, help_argv, error));
    const std::string help{args.GetHelpMessage()};
    const size_t wallet_section{help.find("Wallet options:")};
    const size_t debug_section{help.find("Debugging/Testing options:")};
    ASSERT_NE(wallet_section, std::string::npos);
    ASSERT_NE(debug_section, std::string::npos);
    for (const char* text : {"-addresstype", "default: \"bech32\")",
                             "-keypool=<n>", "(default: 1000)", "-consolidatefeerate=<amt>", "(default: 0.0001)",
                             "-fallbackfee=<amt>", "(default: 0.00)", "-mintxfee=<amt>", "(default: 0.00001)",
                             "-wallet=<path>", "-walletdir=<dir>", "-walletrbf", "-signer=<cmd>"}) {
        // The search starts at the wallet heading, so an option text printed in an earlier section
        // does not satisfy the check.
        EXPECT_NE(help.find(text, wallet_section), std::string::npos) << text;
    }
    const size_t maxtxfee{help.find("-maxtxfee=<amt>")};
    // -maxtxfee is listed with the node's debugging options, not under the wallet heading. If it
    // were missing, npos would pass this comparison, but the next search would then start at npos
    // and fail.
    EXPECT_GT(maxtxfee, debug_section);
    EXPECT_NE(help.find("(default: 0.10)", maxtxfee), std::string::npos);
    for (const char* debug : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain",
                              "Wallet debugging/testing options:"}) {
        // These options and their heading are left out of the plain -help text.
        EXPECT_EQ(help.find(debug), std::string::npos) << debug;
    }

    NodeArgs debug_args;
    SetupServerArgs(debug_args);
    const char* debug_argv[]{"veltrixd", "-help-debug"};
    ASSERT_TRUE(debug_args.ParseParameters(2, debug_argv, error));
    const std::string debug_help{debug_args.GetHelpMessage()};
    const size_t section{debug_help.find("Wallet debugging/testing options:")};
    ASSERT_NE(section, std::string::npos);
    for (const char* debug : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"}) {
        EXPECT_GT(debug_help.find(debug), section) << debug;
    }
}

// Runs the hook on the global g_args, once for each command line, and checks both the logged
// interactions and the resulting -walletbroadcast setting.
TEST(WalletHook, ParameterInteraction)
{
    struct Case {
        std::vector<std::string> cmdline;
        std::vector<std::string> lines;
        // Holds the expected value of -walletbroadcast, or nullopt where the interaction must
        // leave it unset.
        std::optional<bool> broadcast;
    };
    // In the first case -disablewallet ends the matter: -blocksonly is given too, yet no broadcast
    // setting follows. In the last case an explicit -walletbroadcast=1 wins over -blocksonly, so
    // nothing is logged.
    const Case cases[]{
        {{"-disablewallet", "-wallet=a", "-wallet=b", "-blocksonly"},
         {"Parameter interaction: -disablewallet -> ignoring -wallet=a",
          "Parameter interaction: -disablewallet -> ignoring -wallet=b"},
         std::nullopt},
        {{"-blocksonly"}, {"Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0"}, false},
        {{"-blocksonly", "-walletbroadcast=1"}, {}, true},
    };
    // g_args lives as long as the process, so its options are registered through a static
    // initializer, which runs once even when the test is repeated.
    static const bool registered{[] {
        SetupServerArgs(g_args);
        return true;
    }()};
    ASSERT_TRUE(registered);
    for (const Case& c : cases) {
        // Each case starts from empty settings. Otherwise -disablewallet from the first case could
        // still be in force in the second.
        g_args.LockSettings([](common::Settings& settings) { settings = {}; });
        std::vector<const char*> argv{"veltrixd"};
        for (const auto& a : c.cmdline) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(g_args.ParseParameters(int(argv.size()), argv.data(), error)) << error;
        testlib::LogCapture log;
        EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
        const std::string lines{log.Take()};
        size_t at{0};
        for (const std::string& line : c.lines) {
            // Searching from the previous match enforces the order of the lines. After a miss the
            // position is npos, so the lines that follow fail too.
            const size_t found{lines.find(line, at)};
            EXPECT_NE(found, std::string::npos) << line;
            at = found;
        }
        if (c.lines.empty()) {
            EXPECT_EQ(lines.find("Parameter interaction"), std::string::npos);
        }
        if (c.broadcast) {
            // The default passed here is true, so the false expected for plain -blocksonly can
            // come only from a value that the interaction has set.
            EXPECT_EQ(g_args.GetBoolArg("-walletbroadcast", true), *c.broadcast);
        } else {
            EXPECT_FALSE(g_args.IsArgSet("-walletbroadcast"));
        }
    }
    // Leaves the global arguments empty for whichever test runs next in this process.
    g_args.LockSettings([](common::Settings& settings) { settings = {}; });
}

// Lets the hook build a real loader in a test: it passes on the chain it is given, together with
// the test's own arguments instead of the global ones.
class TestInit : public interfaces::Init
{
public:
    explicit TestInit(ArgsManager& args) : m_args{args} {}
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return interfaces::MakeWalletLoader(chain, m_args);
    }
    // Borrowed from the fixture, so the manager must outlive this object and the loaders made
    // through it.
    ArgsManager& m_args;
};

class WalletLoaderTest : public NodeWalletTest
{
};

// Calls the hook's Construct twice on one node, first with the wallet disabled and then enabled,
// and takes the node's members apart by hand afterwards.
TEST_F(WalletLoaderTest, ConstructBuildsTheLoaderUnlessDisabled)
{
    TestInit init{*m_args};
    Node().init_interface = &init;
    Node().chain = Chain();
    m_args->ForceSetArg("-disablewallet", "1");
    testlib::LogCapture log;
    g_wallet_init_interface.Construct(Node());
    EXPECT_NE(log.Take().find("Wallet disabled!"), std::string::npos);
    // Disabled means that neither the pointer nor the client list is touched, so the second call
    // starts from the same state.
    EXPECT_EQ(Node().wallet_loader, nullptr);
    EXPECT_TRUE(Node().chain_client_list.empty());

    m_args->ForceSetArg("-disablewallet", "0");
    g_wallet_init_interface.Construct(Node());
    ASSERT_NE(Node().wallet_loader, nullptr);
    ASSERT_EQ(Node().chain_client_list.size(), 1U);
    // The list owns the loader, and wallet_loader is a plain pointer to the same object.
    EXPECT_EQ(Node().chain_client_list[0].get(), Node().wallet_loader);
    // The order matters. The borrowed pointer is cleared before the list destroys the loader, the
    // chain goes after the loader that uses it, and init_interface must not keep pointing at the
    // local init object.
    Node().wallet_loader = nullptr;
    Node().chain_client_list.clear();
    Node().chain.reset();
    Node().init_interface = nullptr;
}

// Creates a new descriptor wallet without keys in the given context. The status, error and
// warnings are dropped, so callers learn of a failure only from a null result and must check for
// it.
std::shared_ptr<CWallet> CreateBlankWallet(WalletContext& context, const std::string& name)
{
    DatabaseOptions options;
    options.must_create = true;
    options.creation_flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    return CreateWallet(context, name, std::nullopt, options, status, error, warnings);
}

// A command that records the context it was handed, or fails with the
// wallet-not-found code.
std::any g_seen_context;
// Makes the first w49probe handler fail with the not-found code, which passes the call on to the
// second handler. It has to be reset before the unload probe, which expects the first one to
// answer.
bool g_not_found{false};

// Two entries share one name but have different ids, 1 and 2, so the table keeps both and can try
// them in turn.
const CRPCCommand TEST_COMMANDS[]{
    {"wallet", "w49probe",
     [](const JSONRPCRequest& request, UniValue& result, bool) {
         g_seen_context = request.context;
         if (g_not_found) throw JSONRPCError(-18, "Requested wallet does not exist or is not loaded");
         result = "first";
         return true;
     },
     {{"arg", false}}, 1},
    {"wallet", "w49probe",
     [](const JSONRPCRequest&, UniValue& result, bool) {
         result = "second";
         return true;
     },
     {{"arg", false}}, 2},
};

// Follows one loader from registration to destruction: the context handed to commands, the
// fallback between handlers of one name, and the order in which wallets and commands disappear.
TEST_F(WalletLoaderTest, ForwardingActorAndDestructionOrder)
{
    // Commands are refused during warm-up. That state belongs to the process, so an earlier test
    // may already have ended it.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    auto loader{MakeWalletLoader(*m_chain, *m_args, TEST_COMMANDS)};
    loader->registerRpcs();
    JSONRPCRequest request;
    request.method = "w49probe";
    // An int stands in for whatever context a caller supplies. The handler must see the loader's
    // WalletContext pointer instead of the 42.
    request.context = 42;
    try {
        EXPECT_EQ(g_rpc_table.execute(request).get_str(), "first");
    } catch (const UniValue& e) {
        FAIL() << e.write();
    }
    ASSERT_EQ(g_seen_context.type(), typeid(WalletContext*));
    EXPECT_EQ(std::any_cast<WalletContext*>(g_seen_context), loader->context());
    g_not_found = true;
    // The first handler throws code -18, and the table answers with the next handler of that name
    // instead of reporting the error.
    EXPECT_EQ(g_rpc_table.execute(request).get_str(), "second");
    g_not_found = false;

    // Wallets go first, while the commands are still registered.
    auto wallet{CreateBlankWallet(*loader->context(), "held")};
    ASSERT_TRUE(wallet);
    bool registered_at_unload{false};
    // Gone before the wallet is destroyed, as every subscriber must be.
    boost::signals2::connection unload;
    // The slot runs during loader.reset() and calls a command from there. It captures locals by
    // reference, so these have to stay alive until the loader is gone.
    unload = wallet->NotifyUnload.connect([&] {
        JSONRPCRequest probe;
        probe.method = "w49probe";
        registered_at_unload = g_rpc_table.execute(probe).get_str() == "first";
        unload.disconnect();
    });
    // Gives up the test's own reference first. Destroying the loader waits until the wallet is
    // released, so a reference kept here would block the next line for good.
    wallet.reset();
    loader.reset();
    EXPECT_TRUE(registered_at_unload);
    // With the loader gone its commands are no longer in the table, and the same request now ends
    // in an error object.
    EXPECT_THROW(g_rpc_table.execute(request), UniValue);
}

// A command holding a wallet while the loader is destroyed on another thread:
// the destruction waits for the wallet, and the command finishes on live
// state before its copy and its context go.
std::promise<void>* g_entered{nullptr};
// Becomes ready once the wallet announces its unloading. The handler waits on it, which keeps the
// wallet in use while the destruction is under way.
std::shared_future<void> g_unloading;
// Written on the request's thread and read on the test's, hence atomic.
std::atomic<bool> g_left_context{false};

// The handler holds its own reference to the wallet from the lookup until it returns, and this is
// the reference the destruction has to wait for.
const CRPCCommand RACE_COMMANDS[]{
    {"wallet", "w49race",
     [](const JSONRPCRequest& request, UniValue& result, bool) {
         WalletContext& context{*std::any_cast<WalletContext*>(request.context)};
         std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, "raced")};
         if (!wallet) throw JSONRPCError(-18, "Requested wallet does not exist or is not loaded");
         // Tells the test that the wallet is now held. A promise can be set only once, so each run
         // needs a fresh one behind g_entered.
         g_entered->set_value();
         // Unloading takes the wallet out of the context, then waits for it.
         g_unloading.wait();
         // Reads the context while the loader is being destroyed: the list is already empty, but
         // the context itself must still be alive.
         g_left_context = ListLoadedWallets(context).empty();
         result = wallet->GetName() + (context.args ? " with args" : "");
         return true;
     },
     {}, 1},
};

// Two promises fix the interleaving: the request signals that it holds the wallet, then the
// destruction starts, and its unload signal lets the request finish.
TEST_F(WalletLoaderTest, RequestRacingTheDestructionFinishesFirst)
{
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    auto loader{MakeWalletLoader(*m_chain, *m_args, RACE_COMMANDS)};
    loader->registerRpcs();
    std::promise<void> unloading;
    g_unloading = unloading.get_future().share();
    {
        // The block drops this reference at its end, so that only the context and later the
        // running command hold the wallet.
        auto wallet{CreateBlankWallet(*loader->context(), "raced")};
        ASSERT_TRUE(wallet);
        // Gone before the wallet is destroyed, as every subscriber must be.
        auto unload{std::make_shared<boost::signals2::connection>()};
        *unload = wallet->NotifyUnload.connect([&unloading, unload] {
            // Disconnecting comes before set_value, because set_value wakes the request, which may
            // then finish and release the wallet at once.
            unload->disconnect();
            unloading.set_value();
        });
    }

    std::promise<void> entered;
    g_entered = &entered;
    g_left_context = false;
    auto request{std::async(std::launch::async, [] {
        JSONRPCRequest r;
        r.method = "w49race";
        return g_rpc_table.execute(r).get_str();
    })};
    // Destruction may begin only after the command has found the wallet. Started earlier, it could
    // unload the wallet first, and the lookup would end in the not-found error.
    entered.get_future().wait();
    auto destroyed{std::async(std::launch::async, [&] { loader.reset(); })};
    // The suffix shows that the handler could still read the context's args after unloading had
    // begun.
    EXPECT_EQ(request.get(), "raced with args");
    destroyed.get();
    EXPECT_TRUE(g_left_context);
    JSONRPCRequest after;
    after.method = "w49race";
    EXPECT_THROW(g_rpc_table.execute(after), UniValue);
    // The promise is a local of this test, so the global pointer to it must not outlast it.
    g_entered = nullptr;
}

// Takes two wallets, one plain and one encrypted, through creation, backup, unloading, listing,
// restoring and loading, using only the loader's interface for these steps.
TEST_F(WalletLoaderTest, WalletOperations)
{
    auto loader{interfaces::MakeWalletLoader(*m_chain, *m_args)};
    WalletContext& context{*loader->context()};
    std::vector<bilingual_str> warnings;
    EXPECT_TRUE(loader->getWallets().empty());
    auto plain{loader->createWallet("plain", "", WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(plain) << util::ErrorString(plain).original;
    auto enc{loader->createWallet("enc", "secret", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK, warnings)};
    ASSERT_TRUE(enc);
    const auto failed{loader->createWallet("", "", WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_FALSE(failed);
    EXPECT_EQ(util::ErrorString(failed).original, "Wallet name cannot be empty");

    {
        // The wallets come back in the order of their creation. The block releases these handles
        // before the wallets are unloaded further down.
        const auto wallets{loader->getWallets()};
        ASSERT_EQ(wallets.size(), 2U);
        EXPECT_EQ(wallets[0]->getWalletName(), "plain");
        EXPECT_EQ(wallets[1]->getWalletName(), "enc");
    }
    EXPECT_FALSE(loader->isEncrypted("plain"));
    EXPECT_TRUE(loader->isEncrypted("enc"));
    // A name that matches neither a loaded wallet nor a file gives false, not an error.
    EXPECT_FALSE(loader->isEncrypted("missing"));

    // Unloaded: answered from the file's "mkey" record.
    const std::string backup{fs::PathToUtf8(WalletDir() / "enc.bak")};
    ASSERT_TRUE((*enc)->backupWallet(backup));
    // Removing takes the wallets out of the context, but plain and enc still hold them, so both
    // handles are reset as well.
    for (auto& w : loader->getWallets()) w->remove();
    plain->reset();
    enc->reset();
    // Without this, the two answers below could come from loaded wallets and would say nothing
    // about reading the files.
    ASSERT_TRUE(ListLoadedWallets(context).empty());
    EXPECT_FALSE(loader->isEncrypted("plain"));
    EXPECT_TRUE(loader->isEncrypted("enc"));

    auto listed{loader->listWalletDir()};
    // The order of a directory listing is not fixed, so the entries are sorted before comparing.
    // The backup enc.bak lies in the same directory and is not expected among them.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"enc", "sqlite"}, {"plain", "sqlite"}}));
    EXPECT_EQ(loader->getWalletDir(), fs::PathToUtf8(WalletDir()));

    auto restored{loader->restoreWallet(fs::PathFromUtf8(backup), "fromfile", warnings, /*load_after_restore=*/false)};
    ASSERT_TRUE(restored) << util::ErrorString(restored).original;
    // Success without loading: the result holds a value, and that value is a null wallet pointer.
    EXPECT_EQ(*restored, nullptr);
    const auto unnamed{loader->restoreWallet(fs::PathFromUtf8(backup), "", warnings, true)};
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(util::ErrorString(unnamed).original, "Wallet name cannot be empty");

    std::vector<std::string> announced;
    // The callback writes to announced, which is declared first and so is destroyed after the
    // handler.
    auto handler{loader->handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> w) { announced.push_back(w->getWalletName()); })};
    auto loaded{loader->loadWallet("fromfile", warnings)};
    ASSERT_TRUE(loaded) << util::ErrorString(loaded).original;
    // The file was restored from the backup of enc, so the wallet is still encrypted under its new
    // name.
    EXPECT_TRUE((*loaded)->isCrypted());
    EXPECT_EQ(announced, (std::vector<std::string>{"fromfile"}));
    loaded->reset();
}

// An unloaded legacy file is read with the read-only legacy reader.
TEST_F(WalletLoaderTest, IsEncryptedOfLegacyFiles)
{
    auto loader{interfaces::MakeWalletLoader(*m_chain, *m_args)};
    // The key is a length byte and the record name, then the number 1 in four little-endian bytes.
    // The explicit lengths 5 and 4 are needed because a plain literal would stop at its first zero
    // byte.
    const std::string mkey{std::string{"\x04mkey", 5} + std::string{"\x01\0\0\0", 4}};
    const Records plain{{std::string{"\x07version", 8}, std::string{"\x9c\x5a\x04\0", 4}}};
    // The two files differ only in the mkey record, so that record alone accounts for the
    // different answers.
    Records encrypted{plain};
    encrypted.emplace(mkey, std::string(70, '\x11'));
    for (const auto& [name, records] : {std::pair{"legacy_plain", plain}, std::pair{"legacy_enc", encrypted}}) {
        fs::create_directories(WalletDir() / name);
        DbLoad(WalletDir() / name, "wallet.dat", records, 4096, false);
    }
    EXPECT_FALSE(loader->isEncrypted("legacy_plain"));
    EXPECT_TRUE(loader->isEncrypted("legacy_enc"));
    // Nothing was left open: the file opens again.
    EXPECT_TRUE(loader->isEncrypted("legacy_enc"));
}

TEST_F(WalletLoaderTest, SchedulerMockForwardNeedsStart)
{
    // The threadsafe style runs the test program anew for the dying statement instead of
    // continuing from a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto loader{interfaces::MakeWalletLoader(*m_chain, *m_args)};
    // The loader was never started and so has no scheduler. The pattern is matched against the
    // text of the failed assertion.
    EXPECT_DEATH(loader->schedulerMockForward(std::chrono::seconds{1}), "m_context.scheduler");
}

// --- start-up verification and loading --------------------------------------

class WalletStartupTest : public NodeWalletTest
{
protected:
    // Creates wallets on disk and unloads them again.
    void MakeOnDisk(const std::vector<std::string>& names)
    {
        // Each wallet is unloaded as soon as it exists, which leaves just its file for the
        // start-up code to find.
        for (const std::string& name : names) Unload(Create(name, WALLET_FLAG_BLANK));
    }
    // Adds the names as though given with -wallet on the command line; the key is stored without
    // its dash. Values already present stay in front, so a test that wants a fresh list must erase
    // them first.
    void SetWallets(const std::vector<std::string>& names)
    {
        m_args->LockSettings([&](common::Settings& settings) {
            auto& values{settings.command_line_options["wallet"]};
            for (const std::string& name : names) values.emplace_back(name);
        });
    }
};

// Covers three unusable values of -walletdir: a missing path, a plain file, and a relative path.
// Each must fail verification with its own message.
TEST_F(WalletStartupTest, WalletDirChecks)
{
    const testlib::TempDir dir;
    std::ofstream{fs::PathToUtf8(dir.path() / "file")} << "x";
    const fs::path wallet_dir{WalletDir()};
    fs::create_directories(wallet_dir / "rel");
    const std::string missing{fs::PathToUtf8(dir.path() / "missing")};
    const std::string file{fs::PathToUtf8(dir.path() / "file")};
    struct Case {
        std::string value;
        std::string error;
    };
    const Case cases[]{
        {missing, "Specified -walletdir \"" + missing + "\" does not exist"},
        {file, "Specified -walletdir \"" + file + "\" is not a directory"},
    };
    for (const Case& c : cases) {
        UIMessages messages;
        m_args->ForceSetArg("-walletdir", c.value);
        EXPECT_FALSE(VerifyWallets(m_context));
        EXPECT_EQ(messages.Error(), c.error);
    }
    // A relative directory that exists from where the process runs.
    const fs::path cwd{fs::current_path()};
    // From here "rel" names an existing directory, so the refusal is due to the path being
    // relative and not to its absence.
    fs::current_path(wallet_dir);
    {
        UIMessages messages;
        m_args->ForceSetArg("-walletdir", "rel");
        EXPECT_FALSE(VerifyWallets(m_context));
        EXPECT_EQ(messages.Error(), "Specified -walletdir \"rel\" is a relative path");
    }
    // The working directory belongs to the whole process and is put back for the tests that
    // follow.
    fs::current_path(cwd);
}

TEST_F(WalletStartupTest, VerifyAndLoadTheListedWallets)
{
    MakeOnDisk({"w1", "w2"});
    // The second entry is the first wallet again by its full path, and the last has no file.
    // Verification compares resolved paths, so it warns about each and carries on with w1 and w2.
    SetWallets({"w1", fs::PathToUtf8(WalletDir() / "w1"), "w2", "absent"});
    testlib::LogCapture log;
    {
        UIMessages messages;
        EXPECT_TRUE(VerifyWallets(m_context));
        EXPECT_TRUE(messages.Errors().empty());
        const std::string absent{fs::PathToUtf8(WalletDir() / "absent")};
        EXPECT_EQ(messages.Warnings(), (std::vector<std::string>{
                                           "Ignoring duplicate -wallet " + fs::PathToUtf8(WalletDir() / "w1") + ".",
                                           "Skipping -wallet path that doesn't exist. Failed to load database path '" +
                                               absent + "'. Path does not exist."}));
    }
    {
        UIMessages messages;
        // Loading passes over the duplicate and the absent wallet without repeating the warnings.
        EXPECT_TRUE(LoadWallets(m_context));
        EXPECT_TRUE(messages.Warnings().empty());
        EXPECT_TRUE(messages.Errors().empty());
    }
    {
        // The block releases these references before UnloadAllWallets, which waits for the wallets
        // to be let go.
        const auto wallets{ListLoadedWallets(m_context)};
        ASSERT_EQ(wallets.size(), 2U);
        EXPECT_EQ(wallets[0]->GetName(), "w1");
        EXPECT_EQ(wallets[1]->GetName(), "w2");
    }
    const std::string lines{log.Take()};
    size_t at{0};
    for (const std::string& line : {std::string{"Using wallet directory "}, std::string{"Using SQLite Version "},
                                    std::string{"init message: Verifying wallet(s)…"},
                                    std::string{"init message: Loading wallet…"},
                                    std::string{"[w1] Wallet completed loading in "},
                                    std::string{"[w1] setKeyPool.size() = 0"}, std::string{"[w1] mapWallet.size() = 0"},
                                    std::string{"[w1] m_address_book.size() = 0"},
                                    std::string{"[w2] Wallet completed loading in "}}) {
        const size_t found{lines.find(line, at)};
        // Stops at the first missing line, since a search from npos could find none of the later
        // ones.
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    UnloadAllWallets(m_context);
    const std::string unload{log.Take()};
    const size_t w2{unload.find("[w2] Releasing wallet w2..")};
    const size_t w1{unload.find("[w1] Releasing wallet w1..")};
    ASSERT_NE(w1, std::string::npos);
    // A missing w2 line would be npos, the largest value, and would fail here, so only w1 needs
    // its own check.
    EXPECT_LT(w2, w1);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
}

TEST_F(WalletStartupTest, UnloadAllGoesFromLastToFirst)
{
    // The pointer returned by Create is dropped at the end of each statement, so the test itself
    // keeps no wallet alive.
    for (const char* name : {"first", "second", "third"}) ASSERT_TRUE(Create(name, WALLET_FLAG_BLANK));
    testlib::LogCapture log;
    UnloadAllWallets(m_context);
    const std::string lines{log.Take()};
    const size_t third{lines.find("Releasing wallet third")};
    const size_t second{lines.find("Releasing wallet second")};
    const size_t first{lines.find("Releasing wallet first")};
    // Checking the last line of the chain is enough: if one of the others were missing, its npos
    // would fail one of the two comparisons below.
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
}

// With no -wallet setting, a wallet file lying directly in the wallet directory is picked up under
// the empty name, for this run only.
TEST_F(WalletStartupTest, UnnamedWalletIsAdoptedWithoutWritingSettings)
{
    // A wallet file directly in the wallet directory.
    DatabaseOptions options;
    options.must_create = true;
    DatabaseStatus status;
    bilingual_str error;
    {
        // The database is made in the wallet directory itself and not in a subdirectory, which is
        // what makes the wallet unnamed.
        auto db{MakeDatabase(WalletDir(), options, status, error)};
        ASSERT_TRUE(db) << error.original;
        std::vector<bilingual_str> warnings;
        Unload(CWallet::CreateNewWallet(m_context, "", std::move(db), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK,
                                        error, warnings));
    }
    fs::path settings;
    ASSERT_TRUE(m_args->GetSettingsPath(&settings));
    EXPECT_TRUE(VerifyWallets(m_context));
    EXPECT_TRUE(LoadWallets(m_context));
    ASSERT_EQ(ListLoadedWallets(m_context).size(), 1U);
    EXPECT_NE(FindLoadedWallet(m_context, ""), nullptr);
    // No settings file has appeared, so the adopted wallet was not recorded for later starts.
    EXPECT_FALSE(fs::exists(settings));
}

// Contrasts two stages: a setting of the wrong type already fails verification, while a file with
// unknown flags passes it and fails on loading.
TEST_F(WalletStartupTest, FailuresStopStartUp)
{
    // Both wallets are unloaded before the file of one is edited. In the new flags value, 0x10 is
    // the fifth of eight little-endian bytes, so the bit set is 4 × 8 + 4 = 36.
    MakeOnDisk({"good", "bad"});
    // "flags" with bit 36: too new for this software.
    BareRows(WalletDir() / "bad" / "wallet.dat", "UPDATE main SET value = x'0000000010000000' WHERE key = x'05666c616773'");
    // A value that is not a string.
    m_args->LockSettings([](common::Settings& settings) { settings.command_line_options["wallet"] = {UniValue{true}}; });
    {
        UIMessages invalid;
        EXPECT_FALSE(VerifyWallets(m_context));
        EXPECT_EQ(invalid.Error(), "Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string "
                                   "value, while '-nowallet' accepts only '1' to disable all wallets");
    }
    // SetWallets appends, so the boolean has to go first or it would fail the next verification as
    // well.
    m_args->LockSettings([](common::Settings& settings) { settings.command_line_options.erase("wallet"); });

    SetWallets({"good", "bad"});
    ASSERT_TRUE(VerifyWallets(m_context));
    UIMessages messages;
    EXPECT_FALSE(LoadWallets(m_context));
    EXPECT_EQ(messages.Error(), "Error loading " + fs::PathToUtf8(WalletDir() / "bad" / "wallet.dat") +
                                    ": Wallet requires newer version of Veltrix");
    // The wallet loaded before the failure stays until shutdown.
    EXPECT_EQ(ListLoadedWallets(m_context).size(), 1U);
}

} // namespace
