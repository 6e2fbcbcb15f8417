// The init executor over a real node on a temporary regtest data directory:
// start-up and shutdown run on "qt-init" with their log lines in order, and
// a start-up that fails reports false and no runaway exception.
#include "guitest.h"

#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <lib/tempdir.h>
#include <qt/initexecutor.h>
#include <qt/veltrix.h>

#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace interfaces {
namespace {

// A node whose start-up throws a standard exception, or whose shutdown
// throws something else; every other operation is unused (its parameter
// names are kept as the interface has them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class ThrowingNode : public Node
{
public:
    // With true the exception leaves appInitMain. With false start-up succeeds and the exception
    // comes from appShutdown instead.
    explicit ThrowingNode(bool in_init) : throw_in_init{in_init} {}
    const bool throw_in_init;

    // Aborting in the unused operations ends the test program at once if the executor calls one it
    // is not expected to, where a default answer would hide the call.
    void initLogging() override { std::abort(); }
    void initParameterInteraction() override { std::abort(); }
    // The two texts differ so that a test can tell which one the runaway report carries; the
    // translated one is expected.
    bilingual_str getWarnings() override { return bilingual_str{"the warnings", "die Warnungen"}; }
    int getExitStatus() override { std::abort(); }
    uint64_t getLogCategories() override { std::abort(); }
    bool baseInitialize() override { std::abort(); }
    bool appInitMain(BlockAndHeaderTipInfo* = nullptr) override
    {
        if (throw_in_init) throw std::runtime_error("in AppInitMain");
        return true;
    }
    // An int does not derive from std::exception, so only a catch-all handler can stop it. The
    // other throw, a std::runtime_error, covers the typed path.
    void appShutdown() override { throw 42; }
    void startShutdown() override { std::abort(); }
    bool shutdownRequested() override { std::abort(); }
    bool isSettingOverriddenByCommandLine(const std::string& name) override { std::abort(); }
    UniValue getPersistentSetting(const std::string& name) override { std::abort(); }
    bool updateRwSetting(const std::string& name, const UniValue& value) override { std::abort(); }
    void forceSetting(const std::string& name, const UniValue& value) override { std::abort(); }
    void resetSettings() override { std::abort(); }
    void mapPort(bool enable) override { std::abort(); }
    bool getProxy(Network net, Proxy& proxy_info) override { std::abort(); }
    size_t getNodeCount(ConnectionDirection flags) override { std::abort(); }
    bool getNodesStats(NodesStats& stats) override { std::abort(); }
    bool getBanned(banmap_t& banmap) override { std::abort(); }
    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override { std::abort(); }
    bool unban(const CSubNet& ip) override { std::abort(); }
    bool disconnectByAddress(const CNetAddr& net_addr) override { std::abort(); }
    bool disconnectById(NodeId id) override { std::abort(); }
    std::vector<std::unique_ptr<ExternalSigner>> listExternalSigners() override { std::abort(); }
    int64_t getTotalBytesRecv() override { std::abort(); }
    int64_t getTotalBytesSent() override { std::abort(); }
    size_t getMempoolSize() override { std::abort(); }
    size_t getMempoolDynamicUsage() override { std::abort(); }
    int64_t getMempoolMaxUsage() override { std::abort(); }
    bool getHeaderTip(int& height, int64_t& block_time) override { std::abort(); }
    int getNumBlocks() override { std::abort(); }
    LocalAddressTable getNetLocalAddresses() override { std::abort(); }
    uint256 getBestBlockHash() override { std::abort(); }
    int64_t getLastBlockTime() override { std::abort(); }
    double getVerificationProgress() override { std::abort(); }
    bool isInitialBlockDownload() override { std::abort(); }
    bool isLoadingBlocks() override { std::abort(); }
    void setNetworkActive(bool active) override { std::abort(); }
    bool getNetworkActive() override { std::abort(); }
    CFeeRate getDustRelayFee() override { std::abort(); }
    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override { std::abort(); }
    std::vector<std::string> listRpcCommands() override { std::abort(); }
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override { std::abort(); }
    common::TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override { std::abort(); }
    WalletLoader& walletLoader() override { std::abort(); }
    std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleQuestion(QuestionFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override { std::abort(); }
    std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override { std::abort(); }
};
#pragma GCC diagnostic pop

} // namespace
} // namespace interfaces

namespace {

// What one pass through RunExecutor showed. Results and runaways are lists, so a signal that
// arrives twice or not at all is visible to the caller.
struct ExecutorRun {
    bool base_ok{false};
    std::vector<bool> results;
    std::vector<QString> runaways;
    bool shutdown_done{false};
    // Starts true and can only be cleared, so it says something only when results is not empty.
    bool results_on_gui_thread{true};
    std::string log;
};

// Brings a node up the way the GUI does, lets the executor start and stop it while the event loop
// runs, and collects the signals and the log. Any result, true or false, leads to the shutdown,
// and the loop ends with the shutdown's signal or with a runaway exception.
ExecutorRun RunExecutor(const testlib::TempDir& dir, const std::vector<std::string>& extra)
{
    QApplication& app{guitest::App()};
    // A signal that crosses threads is queued with copies of its arguments, and Qt has to know the
    // type to copy it.
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    ExecutorRun run;
    const auto init{interfaces::MakeGuiInit(0, nullptr)};
    // The options must be registered before ParseParameters, which refuses names it does not know.
    SetupServerArgs(g_args, init->canListenIpc());
    // The temporary directory and the switched-off network options keep the run to itself.
    // -debug=qt lets the qDebug lines into the log, and -logthreadnames=1 adds the "[qt-init]"
    // mark that the thread checks look for.
    std::vector<std::string> words{"veltrix-qt", "-regtest", "-datadir=" + dir.text(), "-listen=0", "-server=0",
                                   "-dnsseed=0", "-fixedseeds=0", "-natpmp=0", "-printtoconsole=0",
                                   "-debug=qt", "-logthreadnames=1"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    // argv points into the strings of words, so words must not change from here until parsing is
    // over.
    for (const std::string& w : words) argv.push_back(w.c_str());
    std::string error;
    EXPECT_TRUE(g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
    // The command line is parsed first because it names the data directory in which the
    // configuration is looked up. The chain is selected last, since both sources can set it.
    EXPECT_TRUE(g_args.ReadConfigFiles(error)) << error;
    SelectParams(g_args.GetChainType());

    const auto node{init->makeNode()};
    qInstallMessageHandler(DebugMessageHandler);
    // Logging comes first so that the two steps after it can write to the log; the executor takes
    // over only once baseInitialize has succeeded.
    node->initLogging();
    node->initParameterInteraction();
    run.base_ok = node->baseInitialize();
    // The remaining fields keep their defaults here, so callers assert base_ok before they look at
    // anything else.
    if (!run.base_ok) return run;
    {
        // The inner block destroys the executor before the log file is read below.
        InitExecutor executor{*node};
        // Naming app as the context makes Qt run the lambda on app's thread even though the signal
        // comes from "qt-init". That is what results_on_gui_thread records, and it lets the
        // lambdas write to run without a lock.
        QObject::connect(&executor, &InitExecutor::initializeResult, &app,
                         [&](bool ok, interfaces::BlockAndHeaderTipInfo) {
                             run.results.push_back(ok);
                             run.results_on_gui_thread &= QThread::currentThread() == app.thread();
                             // Shutdown is requested from the node before the executor is told to
                             // carry it out, and this happens for a failed start-up too.
                             node->startShutdown();
                             executor.shutdown();
                         });
        // No shutdownResult follows a runaway exception, so this has to leave the loop itself or
        // exec() would not return.
        QObject::connect(&executor, &InitExecutor::runawayException, &app,
                         [&](const QString& message) { run.runaways.push_back(message); app.quit(); });
        QObject::connect(&executor, &InitExecutor::shutdownResult, &app, [&] {
            run.shutdown_done = true;
            app.quit();
        });
        // The connections stand before this call, so no signal can be sent before there is someone
        // to receive it.
        executor.initialize();
        app.exec();
    }
    qInstallMessageHandler(nullptr);
    // Regtest keeps its files in a subdirectory of the data directory. If the log cannot be
    // opened, run.log stays empty and the line checks fail.
    std::ifstream file{dir.path() / "regtest" / "debug.log"};
    std::stringstream ss;
    ss << file.rdbuf();
    run.log = ss.str();
    return run;
}

// The line holding text, or "" when none does; *pos moves past it.
std::string LineWith(const std::string& log, const std::string& text, size_t* pos)
{
    // Searching from *pos lets a chain of calls check order as well as presence: a text that
    // stands only before the last hit is not found. A miss leaves *pos where it was.
    const size_t at{log.find(text, *pos)};
    if (at == std::string::npos) return "";
    // On the first line rfind finds no line break and returns npos, and adding 1 wraps that to 0,
    // the start of the log. For "ab\ncd\n" and "d" the hit is at 4, begin is 3 and end is 5,
    // giving "cd".
    const size_t begin{log.rfind('\n', at) + 1};
    const size_t end{log.find('\n', at)};
    *pos = end;
    return log.substr(begin, end - begin);
}

TEST(InitExecutorTests, StartsAndStopsTheNodeOnItsThread)
{
    const testlib::TempDir dir;
    const ExecutorRun run{RunExecutor(dir, {})};
    ASSERT_TRUE(run.base_ok);
    EXPECT_EQ(run.results, std::vector<bool>{true});
    EXPECT_TRUE(run.runaways.empty());
    EXPECT_TRUE(run.shutdown_done);
    EXPECT_TRUE(run.results_on_gui_thread);

    // One position runs through all four lookups, so the lines must appear in this order:
    // initialization, shutdown, the node's "Shutdown done" and the executor's end message.
    size_t pos{0};
    const std::string init_line{LineWith(run.log, "GUI: Running initialization in thread", &pos)};
    EXPECT_NE(init_line.find("[qt-init]"), std::string::npos) << run.log;
    const std::string shutdown_line{LineWith(run.log, "GUI: Running Shutdown in thread", &pos)};
    EXPECT_NE(shutdown_line.find("[qt-init]"), std::string::npos) << run.log;
    EXPECT_NE(LineWith(run.log, "Shutdown done", &pos), "") << run.log;
    EXPECT_NE(LineWith(run.log, "GUI: Shutdown finished", &pos), "") << run.log;
}

// An exception on "qt-init" reaches the GUI only as a runaway report with
// the node's translated warnings: no result, no end of the shutdown.
TEST(InitExecutorTests, AnExceptionIsOnlyARunawayWithTheNodesWarnings)
{
    QApplication& app{guitest::App()};
    // The first round fails in start-up, the second gets past it and fails in shutdown.
    for (const bool in_init : {true, false}) {
        interfaces::ThrowingNode node{in_init};
        InitExecutor executor{node};
        // Plain counters are enough, as the slots that change them run on app's thread, the same
        // one that reads them after exec().
        int results{0}, shutdowns{0};
        std::vector<QString> runaways;
        // The signal also carries the tip information, but Qt lets a slot take fewer arguments
        // than the signal has.
        QObject::connect(&executor, &InitExecutor::initializeResult, &app, [&](bool ok) {
            ++results;
            EXPECT_TRUE(ok);
            executor.shutdown();
        });
        QObject::connect(&executor, &InitExecutor::shutdownResult, &app, [&] { ++shutdowns; });
        QObject::connect(&executor, &InitExecutor::runawayException, &app, [&](const QString& message) {
            runaways.push_back(message);
            // This is the only way out of the loop here; a shutdownResult would be counted but
            // would not end it.
            app.quit();
        });
        executor.initialize();
        app.exec();
        EXPECT_EQ(runaways, std::vector<QString>{"die Warnungen"}) << in_init;
        // When appInitMain throws there is no result at all, not a false one. In the other round
        // the single true result is what starts the failing shutdown.
        EXPECT_EQ(results, in_init ? 0 : 1);
        EXPECT_EQ(shutdowns, 0);
    }
}

TEST(InitExecutorTests, AFailedStartUpReportsFalseAndNoRunaway)
{
    const testlib::TempDir dir;
    // "lots" is not a size. Base initialization does not stop at it, so base_ok is true and the
    // refusal arrives as the executor's false result.
    const ExecutorRun run{RunExecutor(dir, {"-maxuploadtarget=lots"})};
    ASSERT_TRUE(run.base_ok);
    EXPECT_EQ(run.results, std::vector<bool>{false});
    EXPECT_TRUE(run.runaways.empty());
    // The result slot asks for the shutdown whatever the result was, so a node that did not start
    // is still taken down in order.
    EXPECT_TRUE(run.shutdown_done);
}

} // namespace
