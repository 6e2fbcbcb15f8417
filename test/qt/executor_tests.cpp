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

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExecutorRun {
    bool base_ok{false};
    std::vector<bool> results;
    std::vector<QString> runaways;
    bool shutdown_done{false};
    bool results_on_gui_thread{true};
    std::string log;
};

ExecutorRun RunExecutor(const testlib::TempDir& dir, const std::vector<std::string>& extra)
{
    QApplication& app{guitest::App()};
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    ExecutorRun run;
    const auto init{interfaces::MakeGuiInit(0, nullptr)};
    SetupServerArgs(g_args, init->canListenIpc());
    std::vector<std::string> words{"veltrix-qt", "-regtest", "-datadir=" + dir.text(), "-listen=0", "-server=0",
                                   "-dnsseed=0", "-fixedseeds=0", "-natpmp=0", "-printtoconsole=0",
                                   "-debug=qt", "-logthreadnames=1"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    std::string error;
    EXPECT_TRUE(g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
    EXPECT_TRUE(g_args.ReadConfigFiles(error)) << error;
    SelectParams(g_args.GetChainType());

    const auto node{init->makeNode()};
    qInstallMessageHandler(DebugMessageHandler);
    node->initLogging();
    node->initParameterInteraction();
    run.base_ok = node->baseInitialize();
    if (!run.base_ok) return run;
    {
        InitExecutor executor{*node};
        QObject::connect(&executor, &InitExecutor::initializeResult, &app,
                         [&](bool ok, interfaces::BlockAndHeaderTipInfo) {
                             run.results.push_back(ok);
                             run.results_on_gui_thread &= QThread::currentThread() == app.thread();
                             node->startShutdown();
                             executor.shutdown();
                         });
        QObject::connect(&executor, &InitExecutor::runawayException, &app,
                         [&](const QString& message) { run.runaways.push_back(message); app.quit(); });
        QObject::connect(&executor, &InitExecutor::shutdownResult, &app, [&] {
            run.shutdown_done = true;
            app.quit();
        });
        executor.initialize();
        app.exec();
    }
    qInstallMessageHandler(nullptr);
    std::ifstream file{dir.path() / "regtest" / "debug.log"};
    std::stringstream ss;
    ss << file.rdbuf();
    run.log = ss.str();
    return run;
}

// The line holding text, or "" when none does; *pos moves past it.
std::string LineWith(const std::string& log, const std::string& text, size_t* pos)
{
    const size_t at{log.find(text, *pos)};
    if (at == std::string::npos) return "";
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

    size_t pos{0};
    const std::string init_line{LineWith(run.log, "GUI: Running initialization in thread", &pos)};
    EXPECT_NE(init_line.find("[qt-init]"), std::string::npos) << run.log;
    const std::string shutdown_line{LineWith(run.log, "GUI: Running Shutdown in thread", &pos)};
    EXPECT_NE(shutdown_line.find("[qt-init]"), std::string::npos) << run.log;
    EXPECT_NE(LineWith(run.log, "Shutdown done", &pos), "") << run.log;
    EXPECT_NE(LineWith(run.log, "GUI: Shutdown finished", &pos), "") << run.log;
}

TEST(InitExecutorTests, AFailedStartUpReportsFalseAndNoRunaway)
{
    const testlib::TempDir dir;
    const ExecutorRun run{RunExecutor(dir, {"-maxuploadtarget=lots"})};
    ASSERT_TRUE(run.base_ok);
    EXPECT_EQ(run.results, std::vector<bool>{false});
    EXPECT_TRUE(run.runaways.empty());
    EXPECT_TRUE(run.shutdown_done);
}

} // namespace
