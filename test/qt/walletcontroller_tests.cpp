// The wallet controller over a real regtest node and real SQLite wallets:
// one model per wallet whoever announces it, closing, the wallet directory
// listing, the hand-over between the node's threads and the GUI thread, and
// going away while the worker is busy.
#include "controllerrig.h"

#include <interfaces/handler.h>
#include <qt/guiutil.h>
#include <wallet/wallet.h>

#include <boost/signals2/connection.hpp>

#include <QPointer>
#include <QProgressDialog>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using guitest::BoxAnswerer;
using guitest::ControllerRig;
using guitest::WaitUntil;

// Ends the process when the test has not finished in time: a deadlock
// shows as a failure, not as a hung run.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread{[this, limit] {
              std::unique_lock lock{m_mutex};
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: the test hung\n");
                  std::abort();
              }
          }}
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock{m_mutex};
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done{false};
    std::thread m_thread;
};

// Qt paints large areas with a pool of its own threads, handing them its
// memory where a thread checker cannot see it: the hand-over tests under that
// checker draw nothing, which changes nothing that they check.
class NoPainting : public QObject
{
public:
    NoPainting() { qApp->installEventFilter(this); }
    ~NoPainting() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        const QEvent::Type type{event->type()};
        return type == QEvent::Paint || type == QEvent::Expose || type == QEvent::UpdateRequest;
    }
};

std::multiset<std::string> ModelNames(const ControllerRig& rig)
{
    std::multiset<std::string> names;
    for (WalletModel* m : rig.Models()) names.insert(m->wallet().getWalletName());
    return names;
}

std::multiset<std::string> LoadedNames(ControllerRig& rig)
{
    std::multiset<std::string> names;
    for (const auto& w : rig.node().walletLoader().getWallets()) names.insert(w->getWalletName());
    return names;
}

TEST(WalletControllerTests, EachWalletGetsOneModelWhoeverAnnouncesIt)
{
    ControllerRig rig;
    rig.MakeUnloadedWallet("w");
    QSignalSpy added{rig.controller.get(), &WalletController::walletAdded};
    BoxAnswerer boxes;
    // The open activity hands its wallet over, and so does the load callback.
    auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
    WalletModel* opened{nullptr};
    QObject::connect(open, &OpenWalletActivity::opened, [&](WalletModel* m) { opened = m; });
    open->open("w");
    ASSERT_TRUE(WaitUntil([&] { return opened != nullptr; }));
    rig.Settle();
    ASSERT_EQ(rig.Models().size(), 1);
    EXPECT_EQ(rig.Models()[0], opened);
    EXPECT_EQ(added.count(), 1);
    EXPECT_TRUE(boxes.boxes.isEmpty());

    // loadwallet on an RPC thread: a model, without any activity.
    rig.MakeUnloadedWallet("r");
    added.clear();
    rig.RpcFromThread("loadwallet", {UniValue{"r"}});
    ASSERT_TRUE(WaitUntil([&] { return added.count() == 1; }));
    auto* model{added.at(0).at(0).value<WalletModel*>()};
    EXPECT_EQ(model->getWalletName(), "r");
    EXPECT_EQ(model->parent(), rig.controller.get());
    EXPECT_EQ(model->thread(), rig.controller->thread());
    EXPECT_TRUE(rig.controller->findChildren<WalletControllerActivity*>().isEmpty());
    EXPECT_EQ(ModelNames(rig), (std::multiset<std::string>{"r", "w"}));
}

TEST(WalletControllerTests, ClosingOneWallet)
{
    ControllerRig rig;
    WalletModel* a{rig.controller->getOrCreateWallet(rig.MakeWallet("<b>a</b>"))};
    ASSERT_NE(a, nullptr);

    // Cancel changes nothing.
    {
        BoxAnswerer cancel{QMessageBox::Cancel};
        cancel.shot = "wallet-activities/close_wallet_confirmation";
        rig.controller->closeWallet(a, &rig.window());
        rig.Settle();
        EXPECT_EQ(cancel.boxes, QStringList{"Close wallet / Are you sure you wish to close the wallet "
                                            "<i>&lt;b&gt;a&lt;/b&gt;</i>?"});
    }
    EXPECT_EQ(rig.Models().size(), 1);
    EXPECT_EQ(LoadedNames(rig).size(), 1U);

    // Yes unloads; the model goes later from the event loop, announced first.
    QStringList order;
    QPointer<WalletModel> watched{a};
    QObject::connect(rig.controller.get(), &WalletController::walletRemoved, [&](WalletModel* m) {
        order << (m == a && watched ? "removed while alive" : "removed");
    });
    QObject::connect(a, &QObject::destroyed, [&] { order << "deleted"; });
    {
        BoxAnswerer yes{QMessageBox::Yes};
        rig.controller->closeWallet(a, &rig.window());
        EXPECT_TRUE(watched);
        EXPECT_TRUE(LoadedNames(rig).empty());
        EXPECT_TRUE(WaitUntil([&] { return !watched; }));
    }
    EXPECT_EQ(order, (QStringList{"removed while alive", "deleted"}));

    // An unload over RPC while a message box is open waits for the box.
    WalletModel* b{rig.controller->getOrCreateWallet(rig.MakeWallet("b"))};
    QPointer<WalletModel> b_alive{b};
    auto* box{new QMessageBox(QMessageBox::Information, "busy", "a box", QMessageBox::Ok, &rig.window())};
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    ASSERT_EQ(QApplication::activeModalWidget(), box);
    {
        ControllerRig::RpcThread unload{rig, "unloadwallet", {UniValue{"b"}}};
        EXPECT_TRUE(WaitUntil([&] { return LoadedNames(rig).empty(); }));
        rig.Settle();
        EXPECT_TRUE(b_alive);
        box->close();
        rig.window().activateWindow();
        EXPECT_TRUE(WaitUntil([&] { return !b_alive && unload.Done(); }));
    }

    // A progress dialog does not hold the removal back.
    WalletModel* c{rig.controller->getOrCreateWallet(rig.MakeWallet("c"))};
    QPointer<WalletModel> c_alive{c};
    QProgressDialog progress{&rig.window()};
    progress.setWindowModality(Qt::ApplicationModal);
    progress.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &progress);
    rig.RpcFromThread("unloadwallet", {UniValue{"c"}});
    EXPECT_FALSE(c_alive);
    EXPECT_TRUE(progress.isVisible());
}

TEST(WalletControllerTests, ClosingAllAsksEvenWithNoneThenUnloadsEvery)
{
    ControllerRig rig;
    {
        BoxAnswerer yes{QMessageBox::Yes};
        rig.controller->closeAllWallets(&rig.window());
        EXPECT_EQ(yes.boxes, QStringList{"Close all wallets / Are you sure you wish to close all wallets?"});
    }
    for (const char* name : {"x", "y", "z"}) rig.controller->getOrCreateWallet(rig.MakeWallet(name));
    {
        BoxAnswerer cancel{QMessageBox::Cancel};
        rig.controller->closeAllWallets(&rig.window());
        rig.Settle();
    }
    EXPECT_EQ(rig.Models().size(), 3);
    QSignalSpy removed{rig.controller.get(), &WalletController::walletRemoved};
    {
        BoxAnswerer yes{QMessageBox::Yes};
        rig.controller->closeAllWallets(&rig.window());
        EXPECT_TRUE(WaitUntil([&] { return rig.Models().isEmpty(); }));
    }
    EXPECT_EQ(removed.count(), 3);
    EXPECT_TRUE(LoadedNames(rig).empty());
}

TEST(WalletControllerTests, TheListingMarksExactNamesLoadedAndReadsLegacyFiles)
{
    ControllerRig rig;
    rig.controller->getOrCreateWallet(rig.MakeWallet("a"));
    rig.MakeUnloadedWallet("ab");
    rig.MakeUnloadedWallet("A");
    // Loaded by the node but without a model yet: not marked.
    auto pending{rig.MakeWallet("p")};
    std::filesystem::create_directories(rig.WalletDir() / "old");
    std::filesystem::copy_file(std::filesystem::path{VELTRIX_TEST_DATA_DIR} / "wallet" / "legacy_bdb.dat",
                               rig.WalletDir() / "old" / "wallet.dat");
    using Listing = std::map<std::string, std::pair<bool, std::string>>;
    EXPECT_EQ(rig.controller->listWalletDir(), (Listing{{"A", {false, "sqlite"}},
                                                        {"a", {true, "sqlite"}},
                                                        {"ab", {false, "sqlite"}},
                                                        {"old", {false, "bdb"}},
                                                        {"p", {false, "sqlite"}}}));
}

// A wallet loads on the worker thread (its load callback runs under the
// node's wallet-list lock) while the GUI thread lists the loaded wallets and
// closes all of them: the case that used to hang.
TEST(WalletControllerTests, LoadingOnTheWorkerWhileTheGuiClosesAllDoesNotHang)
{
    Watchdog watchdog{std::chrono::seconds{60}};
    ControllerRig rig;
    NoPainting no_painting;
    for (const char* name : {"k1", "k2", "k3"}) rig.MakeUnloadedWallet(name);
    rig.controller->getOrCreateWallet(rig.MakeWallet("held"));
    BoxAnswerer yes{QMessageBox::Yes};
    std::atomic<int> finished{0};
    for (const char* name : {"k1", "k2", "k3"}) {
        auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
        QObject::connect(open, &WalletControllerActivity::finished, [&] { ++finished; });
        open->open(name);
        // No event loop turn between: the worker is loading right now.
        rig.node().walletLoader().getWallets();
        rig.controller->closeAllWallets(&rig.window());
    }
    // Bounded by the watchdog: under a thread checker beside other runs the
    // three loads take a while.
    EXPECT_TRUE(WaitUntil([&] { return finished == 3; }, 45000));
    rig.Settle();
    EXPECT_EQ(ModelNames(rig), LoadedNames(rig));
}

// Rounds of loadwallet and unloadwallet from RPC threads while the GUI thread
// lists the wallet directory, asks isMultiwallet and closes all wallets;
// at each pause every loaded wallet has exactly one model.
TEST(WalletControllerTests, StressLoadsAndUnloadsAgainstTheGuiThread)
{
    Watchdog watchdog{std::chrono::seconds{120}};
    ControllerRig rig;
    NoPainting no_painting;
    const std::vector<std::string> names{"s0", "s1", "s2", "s3"};
    for (const std::string& name : names) rig.MakeUnloadedWallet(name);
    BoxAnswerer yes{QMessageBox::Yes};
    for (int round{0}; round < 3; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> running{2};
        std::vector<std::thread> rpc;
        for (size_t t{0}; t < 2; ++t) {
            rpc.emplace_back([&, t] {
                for (int i{0}; i < 6 && !stop; ++i) {
                    const std::string& name{names[(t * 2 + i) % names.size()]};
                    // Either may fail (already loaded, not loaded): only the
                    // controller's bookkeeping is under test.
                    try {
                        rig.Rpc(i % 2 == 0 ? "loadwallet" : "unloadwallet", {UniValue{name}});
                    } catch (const UniValue&) {
                    } catch (const std::exception&) {
                    }
                }
                --running;
            });
        }
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{1}};
        while (std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(rig.controller->listWalletDir().size(), names.size());
            for (WalletModel* m : rig.Models()) m->isMultiwallet();
            if (round == 1) rig.controller->closeAllWallets(&rig.window());
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        stop = true;
        // An unload waits for the GUI thread to let its model go.
        EXPECT_TRUE(WaitUntil([&] { return running == 0; }));
        for (auto& t : rpc) t.join();
        EXPECT_TRUE(WaitUntil([&] {
            rig.Settle();
            return ModelNames(rig) == LoadedNames(rig);
        })) << "round " << round;
    }
}

// An unload notification calls the slots it began with. One that began
// while only the hand-over watched, and reached the watch after the GUI had
// built its model and dropped the watch, reaches neither: the model must not
// stay, or the unload waits for ever for the GUI to let go.
TEST(WalletControllerTests, AnUnloadNotifyingWhileTheModelIsBuiltTakesTheModelAway)
{
    Watchdog watchdog{std::chrono::seconds{120}};
    ControllerRig rig;
    NoPainting no_painting;
    rig.MakeUnloadedWallet("w");
    std::mutex mutex;
    std::condition_variable cv;
    bool begun{false}, go{false}, notified{false};
    boost::signals2::connection first, last;
    // Subscribed after the controller's, so the hand-over watch sits between
    // these two slots of the wallet's unload notification.
    auto subscribed{rig.node().walletLoader().handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> w) {
        first = w->wallet()->NotifyUnload.connect(
            [&] {
                std::unique_lock lock{mutex};
                begun = true;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            },
            boost::signals2::at_front);
        // The wallet may go as soon as the notification ends: none of these
        // slots may outlive it.
        last = w->wallet()->NotifyUnload.connect([&] {
            first.disconnect();
            last.disconnect();
            std::lock_guard lock{mutex};
            notified = true;
            cv.notify_all();
        });
    })};
    // Loaded with the GUI thread busy here: the hand-over waits in its queue.
    rig.Rpc("loadwallet", {UniValue{"w"}});
    ControllerRig::RpcThread unload{rig, "unloadwallet", {UniValue{"w"}}};
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return begun; });
    }
    // The wallet is delisted and its notification under way: the GUI takes
    // the hand-over, builds the model and drops the watch.
    rig.Settle();
    {
        std::unique_lock lock{mutex};
        go = true;
        cv.notify_all();
        cv.wait(lock, [&] { return notified; });
    }
    EXPECT_TRUE(WaitUntil([&] { return unload.Done(); })) << "the unload still waits for the GUI";
    EXPECT_TRUE(rig.Models().isEmpty());
    // A model left behind holds the wallet: let it go so the call can end.
    if (!unload.Done()) rig.controller.reset();
}

// Going away waits for the worker's running task, and releases an activity
// whose task waits for the GUI thread.
TEST(WalletControllerTests, DestructionWaitsForTheRunningWorkerTask)
{
    ControllerRig rig;
    rig.MakeUnloadedWallet("slow");
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    QTimer::singleShot(0, rig.controller->activityWorker(), [&] {
        started = true;
        // Work that takes a while, as a wallet load does.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        done = true;
    });
    auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
    open->open("slow");
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    rig.controller.reset();
    EXPECT_TRUE(done);
    EXPECT_TRUE(rig.window().findChildren<QProgressDialog*>().isEmpty());
}

} // namespace
