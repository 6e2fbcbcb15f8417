// A VeltrixApplication over a real node on a temporary regtest data
// directory, prepared as GuiMain prepares it up to the main window (which
// exists, not shown). The application is the process's one QApplication, so
// a test using the rig never calls guitest::App(). Each test case runs in
// its own process.
#ifndef VELTRIX_TEST_QT_APPRIG_H
#define VELTRIX_TEST_QT_APPRIG_H

#include "guitest.h"

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <init.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <lib/tempdir.h>
#include <noui.h>
#include <qt/guiconstants.h>
#include <qt/networkstyle.h>
#include <qt/veltrix.h>
#include <qt/veltrixgui.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace guitest {

class AppRig
{
public:
    // datadir: the node's data directory; a fresh temporary one when empty.
    explicit AppRig(const std::vector<std::string>& extra = {}, bool make_window = true,
                    const std::string& datadir_in = {})
        : datadir{datadir_in.empty() ? dir.text() : datadir_in}
    {
        init = interfaces::MakeGuiInit(0, nullptr);
        // As GuiMain does: every node message also reaches the log.
        noui_connect();
        InitGuiResources();
        app = std::make_unique<VeltrixApplication>();
        SetupServerArgs(g_args, init->canListenIpc());
        SetupUIArgs(g_args);
        words = {"veltrix-qt", "-regtest", "-datadir=" + datadir, "-listen=0", "-dnsseed=0", "-fixedseeds=0",
                 "-natpmp=0", "-debug=qt", "-logthreadnames=1", "-shrinkdebugfile=0"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (const std::string& w : words) argv.push_back(w.c_str());
        const GuiArgsCheck check{CheckGuiArguments(g_args, static_cast<int>(argv.size()), argv.data())};
        EXPECT_TRUE(check.ok) << check.init_error;
        const auto config_error{common::InitConfig(g_args)};
        EXPECT_FALSE(config_error.has_value()) << (config_error ? config_error->message.original : "");
        app->setupPlatformStyle();
        QApplication::setOrganizationName(QAPP_ORG_NAME);
        network_style.reset(NetworkStyle::instantiate(Params().GetNetworkType()));
        QApplication::setApplicationName(network_style->getAppName());
        qInstallMessageHandler(DebugMessageHandler);
        if (WalletModel::isWalletEnabled()) app->createPaymentServer();
        app->parameterSetup();
        app->createNode(*init);
        EXPECT_TRUE(app->createOptionsModel(false));
        if (make_window) app->createWindow(network_style.get());
    }

    ~AppRig()
    {
        qInstallMessageHandler(nullptr);
        app.reset();
        init.reset();
    }

    interfaces::Node& node() const { return app->node(); }
    VeltrixGUI& window() const { return *app->mainWindow(); }

    std::string Log() const
    {
        std::ifstream file{datadir + "/regtest/debug.log"};
        std::stringstream ss;
        ss << file.rdbuf();
        return ss.str();
    }

    testlib::TempDir dir;
    const std::string datadir;
    std::vector<std::string> words;
    std::unique_ptr<interfaces::Init> init;
    std::unique_ptr<VeltrixApplication> app;
    std::unique_ptr<const NetworkStyle> network_style;
};

// Times text occurs in log.
inline int Count(const std::string& log, const std::string& text)
{
    int n{0};
    for (size_t at{log.find(text)}; at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

} // namespace guitest

#endif // VELTRIX_TEST_QT_APPRIG_H
