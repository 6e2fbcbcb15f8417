// The node window against a node in this process whose peers are real
// veltrixd processes on loopback addresses: connection counts, the peer
// table's rows, the detail panel's fields, banning two selected peers, the
// traffic graph of a real block download, and the proxies of a real node.
#include "apprig.h"

#include <lib/ports.h>

#include <interfaces/node.h>
#include <json/univalue.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <rpc/client.h>
#include <sync.h>
#include <validation.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QSlider>
#include <QTableView>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::AppRig;

// A regtest veltrixd listening on ip:port, optionally answering RPC.
class Daemon
{
public:
    Daemon(const QString& ip, const QStringList& extra = {}, bool rpc = false)
        : m_ip{ip}, m_port{testlib::ClaimPort()}, m_rpc_port{rpc ? testlib::ClaimPort() : uint16_t{0}}
    {
        QStringList args{"-regtest", "-datadir=" + QString::fromStdString(m_dir.text()),
                         QString("-bind=%1:%2").arg(ip).arg(m_port), "-dnsseed=0", "-fixedseeds=0", "-natpmp=0",
                         "-listenonion=0", "-printtoconsole=0"};
        if (rpc) {
            args << "-server=1" << QString("-rpcport=%1").arg(m_rpc_port) << "-rpcbind=127.0.0.1"
                 << "-rpcallowip=127.0.0.1";
        } else {
            args << "-server=0";
        }
        m_process.start(VELTRIX_DAEMON_PATH, args + extra);
        EXPECT_TRUE(m_process.waitForStarted());
    }
    ~Daemon()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        EXPECT_TRUE(m_process.waitForFinished(60000));
    }

    // Why the daemon is no longer running, in its own words; empty while it runs.
    std::string Exited()
    {
        if (m_process.state() != QProcess::NotRunning) return {};
        return "veltrixd at " + Address().toStdString() + " exited (" + std::to_string(m_process.exitCode()) +
               "): " + m_process.readAllStandardError().toStdString() + Log();
    }

    std::string Log() const
    {
        QFile f{QString::fromStdString(m_dir.text()) + "/regtest/debug.log"};
        return f.open(QIODevice::ReadOnly) ? f.readAll().right(3000).toStdString() : "";
    }
    QString Address() const { return QString("%1:%2").arg(m_ip).arg(m_port); }

    bool Listening() const
    {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress{m_ip}, m_port);
        return probe.waitForConnected(1000);
    }

    // One JSON-RPC call over HTTP with the cookie; null on any failure.
    UniValue Rpc(const std::string& method, const UniValue& params)
    {
        QFile cookie{QString::fromStdString(m_dir.text()) + "/regtest/.cookie"};
        if (!cookie.open(QIODevice::ReadOnly)) return {};
        const QByteArray auth{cookie.readAll().trimmed().toBase64()};
        UniValue request{UniValue::VType::Object};
        request.push_kv("method", method);
        request.push_kv("params", params);
        request.push_kv("id", 1);
        const QByteArray body{QByteArray::fromStdString(request.write())};
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_rpc_port);
        if (!socket.waitForConnected(5000)) return {};
        socket.write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Authorization: Basic " + auth + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\n\r\n" + body);
        QByteArray reply;
        while (socket.waitForReadyRead(60000) || socket.bytesAvailable()) reply += socket.readAll();
        reply += socket.readAll();
        const auto split{reply.indexOf("\r\n\r\n")};
        UniValue answer;
        if (split < 0 || !answer.read(reply.mid(split + 4).toStdString())) return {};
        return answer.find_value("result");
    }

private:
    testlib::TempDir m_dir;
    const QString m_ip;
    const uint16_t m_port;
    const uint16_t m_rpc_port;
    QProcess m_process;
};

// The node in this process, listening on 127.0.0.1, with its model and a
// shown node window.
class PeersRig : public AppRig
{
public:
    explicit PeersRig(std::vector<std::string> extra = {})
        : AppRig(WithListen(extra), /*make_window=*/false)
    {
        if (!app->baseInitialize() || !node().appInitMain(&tip)) {
            error = "the node did not start: " + Log();
            return;
        }
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        console = std::make_unique<RPCConsole>(node(), app->getPlatformStyle(), nullptr);
        console->setClientModel(client.get(), tip.block_height, tip.block_time, tip.verification_progress);
        console->show();
    }
    ~PeersRig()
    {
        if (console) console->setClientModel(nullptr);
        node().startShutdown();
        if (client) client->stop();
        console.reset();
        client.reset();
        node().appShutdown();
    }

    // An RPC error is thrown on as a standard exception with its code and
    // message, so that the test's report shows them.
    UniValue Rpc(const std::string& method, std::vector<std::string> args = {})
    {
        try {
            return node().executeRpc(method, ConvertPositionalArgs(method, args), "");
        } catch (const UniValue& e) {
            throw std::runtime_error(method + " failed: " + e.write());
        }
    }

    // Connects out to the daemon once it listens; fails with the daemon's
    // own error when it has stopped.
    void ConnectTo(Daemon& peer)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.Exited().empty() || peer.Listening(); }, 30000))
            << peer.Log();
        ASSERT_EQ(peer.Exited(), "");
        Rpc("addnode", {peer.Address().toStdString(), "onetry"});
    }

    // Waits until the node has `count` peers and has taken each one's
    // handshake (a peer short of it is dropped once the clock passes the
    // handshake's time-out). A verack counts as received before the message
    // handler takes it; the node pings a peer only after.
    bool WaitForPeers(size_t count)
    {
        return QTest::qWaitFor([&] {
            const UniValue peers{Rpc("getpeerinfo")};
            if (peers.size() != count) return false;
            for (size_t i{0}; i < peers.size(); ++i) {
                if (peers[i].find_value("bytessent_per_msg").find_value("ping").is_null()) return false;
            }
            return true;
        }, 60000);
    }

    // The address the node listens on, from its -bind argument.
    QString Listen() const
    {
        const std::string prefix{"-bind="};
        for (const std::string& w : words) {
            if (w.starts_with(prefix)) return QString::fromStdString(w.substr(prefix.size()));
        }
        return {};
    }
    QTableView* Peers() const { return console->findChild<QTableView*>("peerWidget"); }
    QString Value(const char* name) const { return console->findChild<QLabel*>(name)->text(); }

    // Refreshes the table until the shown peer's state fields are filled.
    // A refresh only tries the main lock, and under load any node thread
    // may hold it at that moment.
    bool RefreshUntilStateShown()
    {
        return QTest::qWaitFor([&] {
            client->getPeerTableModel()->refresh();
            return Value("peerRelayTxes") != "N/A";
        }, 30000);
    }

    // Selects the table row of the peer whose address is `address`.
    void Select(const QString& address)
    {
        QAbstractItemModel* model{Peers()->model()};
        for (int row{0}; row < model->rowCount(); ++row) {
            if (model->index(row, PeerTableModel::Address).data().toString() == address) {
                Peers()->selectRow(row);
                return;
            }
        }
        ADD_FAILURE() << "no row for " << address.toStdString();
    }

    // Why the node did not start; empty when it did.
    std::string error;
    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<RPCConsole> console;

private:
    static std::vector<std::string> WithListen(std::vector<std::string> extra)
    {
        const uint16_t port{testlib::ClaimPort()};
        extra.insert(extra.begin(), {"-listen=1", "-bind=127.0.0.1:" + std::to_string(port), "-listenonion=0"});
        return extra;
    }
};

// Two outbound peers (one v2, one v1) and one inbound peer with noban
// rights: the counts by direction, the connections text, the table's cells
// and the detail panel's fields, then one row removed and one added.
TEST(NodeWindowRealPeerTests, CountsRowsAndTheDetailPanel)
{
    PeersRig rig{{"-whitelist=noban@127.0.0.1"}};
    ASSERT_EQ(rig.error, "");
    Daemon out_v2{"127.0.0.1"};
    Daemon out_v1{"127.0.0.1", {"-v2transport=0"}};
    rig.ConnectTo(out_v2);
    rig.ConnectTo(out_v1);
    Daemon in{"127.0.0.1", {"-connect=" + rig.Listen()}};
    ASSERT_TRUE(rig.WaitForPeers(3)) << in.Log();

    const std::pair<unsigned, int> counts[]{
        {CONNECTIONS_NONE, 0}, {CONNECTIONS_IN, 1}, {CONNECTIONS_OUT, 2}, {CONNECTIONS_ALL, 3}, {7U, 0}};
    for (const auto& [flags, count] : counts) EXPECT_EQ(rig.client->getNumConnections(flags), count) << flags;
    // The start-up import counts as the disk until it ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.client->getBlockSource() == BlockSource::Network; }, 30000));

    // The text follows the model's connection-count signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Value("numberOfConnections") == "3 (In: 1 / Out: 2)"; }, 10000));

    rig.console->setTabFocus(RPCConsole::TabTypes::PEERS);
    PeerTableModel* table{rig.client->getPeerTableModel()};
    table->refresh();
    ASSERT_EQ(table->rowCount(), 3);
    const UniValue info{rig.Rpc("getpeerinfo")};
    QString inbound_address;
    std::string v2_session;
    int64_t v2_conntime{0};
    for (size_t i{0}; i < info.size(); ++i) {
        const std::string addr{info[i].find_value("addr").get_str()};
        if (info[i].find_value("inbound").get_bool()) inbound_address = QString::fromStdString(addr);
        if (addr == out_v2.Address().toStdString()) {
            v2_session = info[i].find_value("session_id").get_str();
            v2_conntime = info[i].find_value("conntime").get_int<int64_t>();
        }
    }
    ASSERT_FALSE(inbound_address.isEmpty());
    ASSERT_EQ(v2_session.size(), 64U);

    // The inbound peer: no type, "Inbound", the whitelist's rights.
    rig.Select(inbound_address);
    const QModelIndex inbound_row{rig.Peers()->selectionModel()->selectedRows().at(0)};
    EXPECT_EQ(inbound_row.siblingAtColumn(PeerTableModel::Type).data().toString(), "");
    EXPECT_EQ(inbound_row.siblingAtColumn(PeerTableModel::Direction).data().toString(), "Inbound");
    EXPECT_EQ(rig.Value("peerPermissions"), "noban & download");
    EXPECT_EQ(rig.Value("peerLastBlock"), "Never");
    EXPECT_EQ(rig.Value("peerLastTx"), "Never");

    // v1 hides the session id; v2 shows the node's own.
    rig.Select(out_v1.Address());
    EXPECT_EQ(rig.Value("peerTransportType"), "v1");
    EXPECT_FALSE(rig.console->findChild<QLabel*>("peerSessionIdLabel")->isVisible());
    EXPECT_EQ(rig.Value("peerPermissions"), "N/A");
    rig.Select(out_v2.Address());
    EXPECT_EQ(rig.Value("peerTransportType"), "v2");
    EXPECT_TRUE(rig.console->findChild<QLabel*>("peerSessionIdLabel")->isVisible());
    EXPECT_EQ(rig.Value("peerSessionId").toStdString(), v2_session);
    EXPECT_EQ(rig.Value("peerConnectionType"), "Outbound Manual");

    // Ages count on the node's clock: 10 minutes 5 seconds after connecting
    // (short of the inactivity timeout).
    rig.Rpc("setmocktime", {std::to_string(v2_conntime + 605)});
    table->refresh();
    EXPECT_EQ(rig.Value("peerConnTime"), "10 m 5 s");
    guitest::SaveScreenshot(*rig.console, "node-window-real-peers");
    rig.Rpc("setmocktime", {"0"});

    // Processing statistics missing (another thread holds the main lock
    // during the refresh): the shown peer's state fields read N/A, never
    // the values of the refresh before.
    ASSERT_TRUE(rig.RefreshUntilStateShown());
    {
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder{[&] {
            LOCK(::cs_main);
            locked.set_value();
            release.get_future().wait();
        }};
        locked.get_future().wait();
        table->refresh();
        release.set_value();
        holder.join();
    }
    for (const char* field : {"timeoffset", "peerServices", "peerSyncHeight", "peerCommonHeight", "peerPingWait",
                              "peerAddrRelayEnabled", "peerAddrProcessed", "peerAddrRateLimited", "peerRelayTxes"}) {
        EXPECT_EQ(rig.Value(field), "N/A") << field;
    }
    EXPECT_EQ(rig.Value("peerTransportType"), "v2");
    EXPECT_TRUE(rig.RefreshUntilStateShown());

    // The middle peer goes: exactly one row removed, none inserted, and the
    // selected peer stays selected.
    QSignalSpy removed{table, &QAbstractItemModel::rowsRemoved};
    QSignalSpy inserted{table, &QAbstractItemModel::rowsInserted};
    rig.Rpc("disconnectnode", {out_v1.Address().toStdString()});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        table->refresh();
        return table->rowCount() == 2;
    }, 30000));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(table->rowCount(), 2);
    ASSERT_EQ(rig.Peers()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(rig.Peers()->selectionModel()->selectedRows().at(0).siblingAtColumn(PeerTableModel::Address).data().toString(),
              out_v2.Address());

    // A peer that connects later is one insertion.
    removed.clear();
    inserted.clear();
    Daemon later{"127.0.0.1"};
    rig.ConnectTo(later);
    ASSERT_TRUE(rig.WaitForPeers(3));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        table->refresh();
        return table->rowCount() == 3;
    }, 30000));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(table->rowCount(), 3);
}

// "Ban for 1 week" with two peers on two addresses selected bans both for
// 604800 seconds and disconnects both; unbanning hides the list again.
TEST(NodeWindowRealPeerTests, BanningTwoSelectedPeers)
{
    PeersRig rig;
    ASSERT_EQ(rig.error, "");
    Daemon a{"127.0.0.2"};
    Daemon b{"127.0.0.3"};
    rig.ConnectTo(a);
    rig.ConnectTo(b);
    ASSERT_TRUE(rig.WaitForPeers(2));
    rig.console->setTabFocus(RPCConsole::TabTypes::PEERS);
    rig.client->getPeerTableModel()->refresh();
    QTableView* view{rig.Peers()};
    auto* bans{rig.console->findChild<QTableView*>("banlistWidget")};
    EXPECT_FALSE(bans->isVisible());

    view->selectAll();
    bool found{false};
    QTimer::singleShot(0, [&] {
        auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
        if (!menu) return;
        for (QAction* action : menu->actions()) {
            if (action->text() == "Ban for 1 &week") {
                found = true;
                action->trigger();
            }
        }
        menu->close();
    });
    Q_EMIT view->customContextMenuRequested(view->visualRect(view->model()->index(0, 0)).center());
    ASSERT_TRUE(found);

    const UniValue banned{rig.Rpc("listbanned")};
    ASSERT_EQ(banned.size(), 2U);
    std::vector<std::string> subnets;
    for (size_t i{0}; i < banned.size(); ++i) {
        subnets.push_back(banned[i].find_value("address").get_str());
        EXPECT_EQ(banned[i].find_value("ban_duration").get_int<int64_t>(), 604800);
    }
    std::sort(subnets.begin(), subnets.end());
    EXPECT_EQ(subnets, (std::vector<std::string>{"127.0.0.2/32", "127.0.0.3/32"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.client->getNumConnections() == 0; }, 30000));
    EXPECT_TRUE(view->selectionModel()->selectedRows().empty());
    EXPECT_TRUE(bans->isVisible());
    rig.client->getPeerTableModel()->refresh();
    EXPECT_EQ(view->model()->rowCount(), 0);
    guitest::SaveScreenshot(*rig.console, "node-window-real-bans");

    rig.Rpc("setban", {"127.0.0.2/32", "remove"});
    rig.Rpc("setban", {"127.0.0.3/32", "remove"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bans->isVisible(); }, 10000));
}

// A download of 50 blocks from a veltrixd draws the received (green) curve;
// then each side picks the other for high-bandwidth relay.
TEST(NodeWindowRealPeerTests, ABlockDownloadDrawsTheReceivedCurve)
{
    PeersRig rig;
    ASSERT_EQ(rig.error, "");
    rig.console->resize(900, 520);
    rig.console->setTabFocus(RPCConsole::TabTypes::GRAPH);
    // The shortest range: a sample every 375 ms.
    rig.console->findChild<QSlider*>("sldGraphRange")->setValue(1);
    Daemon miner{"127.0.0.1", {}, /*rpc=*/true};
    ASSERT_TRUE(QTest::qWaitFor([&] { return !miner.Rpc("getblockcount", UniValue{UniValue::VType::Array}).is_null(); },
                                60000));
    UniValue params{UniValue::VType::Array};
    params.push_back(50);
    params.push_back("raw(51)");
    ASSERT_EQ(miner.Rpc("generatetodescriptor", params).size(), 50U);
    rig.ConnectTo(miner);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.client->getNumBlocks() == 50; }, 60000));
    auto* graph{rig.console->findChild<TrafficGraphWidget*>("trafficGraph")};
    const auto green_pixels{[&] {
        const QImage picture{graph->grab().toImage()};
        int green{0};
        for (int y{0}; y < picture.height(); ++y) {
            for (int x{0}; x < picture.width(); ++x) {
                const QColor c{picture.pixelColor(x, y)};
                if (c.green() > 100 && c.red() < 60) ++green;
            }
        }
        return green;
    }};
    // The graph samples on its own timer: the download shows at the next one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return green_pixels() > 0; }, 10000));
    guitest::SaveScreenshot(*rig.console, "node-window-real-download");

    // High-bandwidth relay: the node picks the miner after the miner's next
    // block reaches it first, the miner picks the node after the node's.
    const auto peer_flag{[&](const char* key) {
        const UniValue peers{rig.Rpc("getpeerinfo")};
        return peers.size() == 1 && peers[0].find_value(key).get_bool();
    }};
    UniValue one{UniValue::VType::Array};
    one.push_back(1);
    one.push_back("raw(51)");
    ASSERT_EQ(miner.Rpc("generatetodescriptor", one).size(), 1U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer_flag("bip152_hb_to"); }, 30000));
    // The flag can come with the end of the download: the node mines only
    // on the miner's block, or its block forks and the miner never picks it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.client->getNumBlocks() == 51; }, 30000));
    rig.Rpc("generatetodescriptor", {"1", "raw(51)"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer_flag("bip152_hb_from"); }, 30000));
    rig.console->setTabFocus(RPCConsole::TabTypes::PEERS);
    rig.client->getPeerTableModel()->refresh();
    rig.Select(miner.Address());
    EXPECT_EQ(rig.Value("peerHighBandwidth"), "To/From");
}

// The model's poll carries the node's own figures: the bytes exchanged with
// a veltrixd peer and a transaction that entered the mempool.
TEST(NodeWindowRealPeerTests, ThePollCarriesTheNodesFigures)
{
    PeersRig rig{{"-acceptnonstdtxn=1"}};
    ASSERT_EQ(rig.error, "");
    Daemon peer{"127.0.0.1"};
    rig.ConnectTo(peer);
    ASSERT_TRUE(rig.WaitForPeers(1));
    const quint64 before{static_cast<quint64>(rig.node().getTotalBytesRecv())};
    ASSERT_GT(before, 0U);
    quint64 received{0};
    QObject::connect(rig.client.get(), &ClientModel::bytesChanged, rig.console.get(),
                     [&](quint64 in, quint64) { received = in; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received >= before; }, 10000));
    EXPECT_LE(received, static_cast<quint64>(rig.node().getTotalBytesRecv()));

    // A coinbase paying to OP_TRUE, matured, spent into a data output.
    const UniValue hashes{rig.Rpc("generatetodescriptor", {"101", "raw(51)"})};
    ASSERT_EQ(hashes.size(), 101U);
    const UniValue block{rig.Rpc("getblock", {hashes[0].get_str(), "1"})};
    const std::string coinbase{block.find_value("tx")[0].get_str()};
    const UniValue raw{rig.Rpc("createrawtransaction", {R"([{"txid":")" + coinbase + R"(","vout":0}])",
                                                        R"([{"data":")" + std::string(80, 'a') + R"("}])"})};
    long mempool_txs{-1};
    QObject::connect(rig.client.get(), &ClientModel::mempoolSizeChanged, rig.console.get(),
                     [&](long count, size_t, size_t) { mempool_txs = count; });
    ASSERT_EQ(rig.Rpc("sendrawtransaction", {raw.get_str(), "0"}).get_str().size(), 64U);
    EXPECT_TRUE(QTest::qWaitFor([&] { return mempool_txs == 1; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.Value("mempoolNumberTxs") == "1"; }, 10000));
}

// The proxy the node was started with, as the model reports it. Nothing
// listens on the proxy ports: no connection is made through them.
struct ProxyCase {
    std::vector<std::string> args;
    bool reported;
};

void CheckProxy(const ProxyCase& c)
{
    AppRig rig{c.args, /*make_window=*/false};
    ASSERT_TRUE(rig.app->baseInitialize());
    interfaces::BlockAndHeaderTipInfo tip;
    ASSERT_TRUE(rig.node().appInitMain(&tip));
    ClientModel client{rig.node(), rig.app->getOptionsModel()};
    std::string ip_port{"unchanged"};
    EXPECT_EQ(client.getProxyInfo(ip_port), c.reported);
    EXPECT_EQ(ip_port, c.reported ? "127.0.0.1:19050" : "unchanged");
    rig.node().startShutdown();
    client.stop();
    rig.node().appShutdown();
}

TEST(NodeWindowProxyTests, AProxyForAllNetworks) { CheckProxy({{"-proxy=127.0.0.1:19050"}, true}); }

TEST(NodeWindowProxyTests, AnOnionProxyOnly) { CheckProxy({{"-onion=127.0.0.1:19050"}, false}); }

TEST(NodeWindowProxyTests, NoProxy) { CheckProxy({{}, false}); }

} // namespace
