// The node model: the tip throttle and caches driven through the node's own
// tip notifications, the tip hash read without holding the model's lock
// across a node call, the poll thread and its shutdown, and the ban-list
// refresh that always lands on the GUI thread.
#include "fakenode.h"
#include "guitest.h"

#include <chain.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <util/threadnames.h>
#include <validation.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A presync tip has no notification of its own: it goes through NotifyHeaderTip with the presync
// flag set, and the model reports it as SyncType::HeaderPresync.
enum class Kind { Block, Header, Presync };

// One notification, and whether numBlocksChanged has to follow it. The text in why goes into the
// failure message.
struct TipRow {
    Kind kind;
    SynchronizationState state;
    bool after_gap; // wait MODEL_UPDATE_INTERVAL since the last emitted signal first
    bool emitted;
    const char* why;
};

// Rows run in order: each one's throttle depends on the signals before it.
const TipRow TIP_ROWS[]{
    {Kind::Block, SynchronizationState::POST_INIT, false, true, "post-init block tips always pass"},
    {Kind::Block, SynchronizationState::POST_INIT, false, true, "even right after another"},
    {Kind::Block, SynchronizationState::INIT_DOWNLOAD, false, true, "an unthrottled signal reset the time point"},
    {Kind::Block, SynchronizationState::INIT_DOWNLOAD, false, false, "under 250 ms: silent"},
    {Kind::Block, SynchronizationState::INIT_DOWNLOAD, true, true, "250 ms or more: emitted"},
    {Kind::Header, SynchronizationState::INIT_DOWNLOAD, false, true, "headers in download are not throttled"},
    {Kind::Header, SynchronizationState::INIT_DOWNLOAD, false, true, "not even right after another"},
    {Kind::Header, SynchronizationState::INIT_REINDEX, false, true, "reindex headers keep their own time point"},
    {Kind::Header, SynchronizationState::INIT_REINDEX, false, false, "which now throttles them"},
    {Kind::Presync, SynchronizationState::INIT_REINDEX, false, false, "presync shares the header time point"},
    {Kind::Presync, SynchronizationState::INIT_DOWNLOAD, false, true, "presync in download passes"},
};

// Notifications are raised on g_ui_interface and handled on this thread before the call returns.
// The rows share one model, so its time points carry over from row to row.
TEST(ClientModelTests, TipSignalsAreThrottledWhileCatchingUp)
{
    guitest::App();
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    ClientModel model{*node, nullptr};
    struct Emitted {
        int count;
        QDateTime date;
        double progress;
        SyncType kind;
        SynchronizationState state;
    };
    std::vector<Emitted> spy;
    // The signal is emitted on the thread the model lives on, so the connection is direct and spy
    // is filled by the time a Notify call returns.
    QObject::connect(&model, &ClientModel::numBlocksChanged, &model,
                     [&](int count, const QDateTime& date, double progress, SyncType kind,
                         SynchronizationState state) { spy.push_back({count, date, progress, kind, state}); });

    auto last_emit{std::chrono::steady_clock::now()};
    int height{100};
    // With the present rows -1 is never compared, since a Header row comes before the first
    // Presync row. The two Presync rows then expect 109, the height of the last Header row, while
    // their own heights are 110 and 111.
    int header_height{-1};
    for (const TipRow& row : TIP_ROWS) {
        SCOPED_TRACE(row.why);
        if (row.after_gap) {
            // Counted from the last emitting row, here the third: the silent fourth row leaves
            // last_emit alone, as a throttled tip must not push the end of the throttle further
            // back.
            const auto due{last_emit + std::chrono::milliseconds{MODEL_UPDATE_INTERVAL}};
            ASSERT_TRUE(QTest::qWaitFor([&] { return std::chrono::steady_clock::now() >= due; }, 5000));
        }
        // Heights run from 101 to 111, so the hash digits, taken modulo 15, all differ and a stale
        // cache cannot pass for an updated one.
        ++height;
        // Never all zero, which would read as "no tip cached".
        const uint256 hash{uint256::FromHex(std::string(63, '0') + "123456789abcdef"[height % 15]).value()};
        spy.clear();
        const auto before{std::chrono::steady_clock::now()};
        if (row.kind == Kind::Block) {
            CBlockIndex index;
            index.nHeight = height;
            index.nTime = 1700000000 + height;
            index.phashBlock = &hash;
            g_ui_interface.NotifyBlockTip(row.state, index, 0.5);
            // Throttled or not, the caches already hold the new tip.
            EXPECT_EQ(model.getNumBlocks(), height);
            EXPECT_EQ(model.getBestBlockHash(), hash);
        } else {
            g_ui_interface.NotifyHeaderTip(row.state, height, 1700000000 + height, row.kind == Kind::Presync);
            if (row.kind == Kind::Header) header_height = height;
            // Presync changes no cache.
            EXPECT_EQ(model.getHeaderTipHeight(), header_height);
        }
        ASSERT_EQ(spy.size(), row.emitted ? 1U : 0U);
        if (!row.emitted) continue;
        last_emit = before;
        const Emitted& got{spy.at(0)};
        EXPECT_EQ(got.count, height);
        EXPECT_EQ(got.date, QDateTime::fromSecsSinceEpoch(1700000000 + height));
        const SyncType kind{row.kind == Kind::Block    ? SyncType::BlockSync
                            : row.kind == Kind::Header ? SyncType::HeaderSync
                                                       : SyncType::HeaderPresync};
        EXPECT_EQ(got.kind, kind);
        EXPECT_EQ(got.progress, row.kind == Kind::Block ? 0.5 : 0.0);
        EXPECT_EQ(got.state, row.state);
    }
    // Ends the poll thread while spy, which is destroyed before the model, is still there.
    model.stop();
}

// The tip hash comes from the node once, without the model's lock held: a
// block tip raised by another thread while the node answers finishes, and
// its newer hash wins over the older answer.
TEST(ClientModelTests, TheTipHashIsAskedOnceAndNeverOverwritesANewerTip)
{
    guitest::App();
    guitest::FakeNode node;
    ClientModel model{node, nullptr};
    const uint256 old_tip{uint256::FromHex(std::string(64, 'a')).value()};
    const uint256 new_tip{uint256::FromHex(std::string(64, 'b')).value()};
    node.best_block_hash = old_tip;
    // Runs while getBestBlockHash waits for the node's answer. join() returns once the model has
    // handled the newer tip, so a model holding its lock across the call would hang here instead
    // of failing an expectation.
    node.on_best_block_hash = [&] {
        std::thread notifier{[&] { node.block_tip(SynchronizationState::POST_INIT, {7, 1700000000, new_tip}, 1.0); }};
        notifier.join();
    };
    EXPECT_EQ(model.getBestBlockHash(), new_tip);
    // One call, and the later read adds none: new_tip was cached by the notification, and the
    // answer old_tip was dropped.
    EXPECT_EQ(node.best_block_hash_calls, 1);
    EXPECT_EQ(model.getBestBlockHash(), new_tip);
    EXPECT_EQ(node.best_block_hash_calls, 1);

    // Without a notification in between, the first answer is cached.
    guitest::FakeNode quiet;
    quiet.best_block_hash = old_tip;
    ClientModel second{quiet, nullptr};
    EXPECT_EQ(second.getBestBlockHash(), old_tip);
    EXPECT_EQ(second.getBestBlockHash(), old_tip);
    EXPECT_EQ(quiet.best_block_hash_calls, 1);
    model.stop();
    second.stop();
}

TEST(ClientModelTests, ThePollRunsOnItsOwnThreadUntilStopped)
{
    guitest::App();
    guitest::FakeNode node;
    auto model{std::make_unique<ClientModel>(node, nullptr)};
    std::atomic<int> polls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> after_stop{false};
    std::string name;
    std::mutex name_mutex;
    // The direct connection runs the lambda on the emitting thread, so the name it reads is the
    // poll thread's. The third signal records it, and waiting for four makes sure that the third
    // handler has finished.
    QObject::connect(
        model.get(), &ClientModel::bytesChanged, model.get(),
        [&](quint64, quint64) {
            if (stopped) after_stop = true;
            if (polls++ == 2) {
                std::lock_guard lock{name_mutex};
                name = util::ThreadGetInternalName();
            }
        },
        Qt::DirectConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 4; }, 10000));
    {
        std::lock_guard lock{name_mutex};
        EXPECT_EQ(name, "qt-clientmodl");
    }
    model->stop();
    // Set only after stop() has returned, so a signal seen with stopped true came from a poll that
    // outlived the stop.
    stopped = true;
    // A second stop returns at once, and the destructor's third too.
    model->stop();
    const int count{polls};
    QTest::qWait(3 * MODEL_UPDATE_INTERVAL);
    EXPECT_EQ(polls, count);
    EXPECT_FALSE(after_stop);
    // Destroys the model while the atomics and the mutex its lambda refers to still exist; they
    // were declared later and would go first.
    model.reset();
}

// A ban-list change on a node thread refreshes the ban table on the GUI
// thread only.
TEST(ClientModelTests, ABanListChangeOnANodeThreadRefreshesOnTheGuiThread)
{
    guitest::App();
    guitest::FakeNode node;
    ClientModel model{node, nullptr};
    BanTableModel* bans{model.getBanTableModel()};
    ASSERT_EQ(bans->rowCount(), 0);
    std::atomic<int> off_thread{0};
    // Direct, so the check runs on the thread that emits layoutChanged; a queued connection would
    // run on the GUI thread and hide a wrong one.
    QObject::connect(
        bans, &QAbstractItemModel::layoutChanged, bans,
        [&] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++off_thread;
        },
        Qt::DirectConnection);
    {
        std::lock_guard lock{node.mutex};
        CBanEntry entry;
        entry.nBanUntil = 1800000000;
        node.bans.emplace(LookupSubNet("10.1.2.0/24"), entry);
    }
    std::thread notifier{[&] { node.banned_list_changed(); }};
    notifier.join();
    // The notification has been delivered, but the refresh is queued for this thread, whose event
    // loop has not run since. qWaitFor then processes it.
    EXPECT_EQ(bans->rowCount(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bans->rowCount() == 1; }, 5000));
    EXPECT_EQ(off_thread, 0);
    model.stop();
}

TEST(ClientModelTests, ProxyInfoNeedsBothProxies)
{
    // The two networks get different ports, so the final expectation shows that the IPv4 proxy is
    // the one reported, not just that some proxy was found.
    struct Proxies : guitest::FakeNode {
        bool v4{false}, v6{false};
        bool getProxy(Network net, Proxy& proxy) override
        {
            if ((net == NET_IPV4 && v4) || (net == NET_IPV6 && v6)) {
                proxy = Proxy{LookupNumeric(net == NET_IPV4 ? "127.0.0.1" : "::1", net == NET_IPV4 ? 9050 : 9051)};
                return true;
            }
            return false;
        }
    };
    guitest::App();
    Proxies node;
    ClientModel model{node, nullptr};
    // A marker value: while a proxy is missing, the call has to return false and leave the
    // argument alone.
    std::string ip_port{"unchanged"};
    EXPECT_FALSE(model.getProxyInfo(ip_port));
    node.v4 = true;
    EXPECT_FALSE(model.getProxyInfo(ip_port));
    EXPECT_EQ(ip_port, "unchanged");
    node.v6 = true;
    EXPECT_TRUE(model.getProxyInfo(ip_port));
    EXPECT_EQ(ip_port, "127.0.0.1:9050");
    model.stop();
}

} // namespace
