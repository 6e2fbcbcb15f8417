// The payment server: what it makes of each URI or file name, the texts it
// holds until the window is ready, the hand-over's wire format, a second
// veltrix-qt as a real process, the socket's permissions and the receiver's
// defences against clients that stall, lie about lengths or go away; and
// the open-URI dialog in front of it.
#include "guitest.h"

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <lib/child.h>
#include <lib/tempdir.h>
#include <qt/openuridialog.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <uint256.h>

#include <QApplication>
#include <QClipboard>
#include <QDataStream>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace testlib {
// A directory straight below /tmp, removed with everything in it.
class ShortTempDir
{
public:
    ShortTempDir() : m_path{MakeTempDir("/tmp")} {}
    ~ShortTempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string text() const { return fs::PathToUtf8(m_path); }

private:
    fs::path m_path;
};
} // namespace testlib

namespace {

using Message = std::tuple<QString, QString, unsigned int>;

constexpr unsigned int ERROR_STYLE{0x10000402};
constexpr unsigned int WARNING_STYLE{1};

const QString BIP70{
    "Cannot process payment request because BIP70 is not supported.\nDue to widespread security flaws in BIP70 "
    "it's strongly recommended that any merchant instructions to switch wallets be ignored.\nIf you are receiving "
    "this error you should request the merchant provide a BIP21 compatible URI."};

uint160 Hash(unsigned char seed)
{
    uint160 hash;
    for (size_t i{0}; i < hash.size(); ++i) hash.data()[i] = static_cast<unsigned char>(seed + 3 * i);
    return hash;
}

// A regtest node's view: a data directory of exactly 200 characters, so
// every case also shows that the socket's name does not grow with it.
class PaymentServerTests : public testing::Test
{
protected:
    void SetUp() override
    {
        guitest::App();
        SelectParams(ChainType::MAIN);
        main_address = QString::fromStdString(EncodeDestination(PKHash{Hash(1)}));
        SelectParams(ChainType::REGTEST);
        address = QString::fromStdString(EncodeDestination(WitnessV0KeyHash{Hash(2)}));
        datadir = LongDir(tmp);
        g_args.ForceSetArg("-datadir", datadir);
    }

    static std::string LongDir(const testlib::TempDir& in)
    {
        std::string dir{in.text() + "/"};
        dir += std::string(200 - dir.size(), 'd');
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
        return dir;
    }

    void Watch(PaymentServer& server)
    {
        QObject::connect(&server, &PaymentServer::receivedPaymentRequest,
                         [this](const SendCoinsRecipient& r) { requests.push_back(r); });
        QObject::connect(&server, &PaymentServer::message,
                         [this](const QString& title, const QString& text, unsigned int style) {
                             messages.emplace_back(title, text, style);
                         });
    }

    static void ParseCommandLine(std::vector<std::string> words)
    {
        words.insert(words.begin(), "veltrix-qt");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        PaymentServer::ipcParseCommandLine(static_cast<int>(words.size()), argv.data());
    }

    // A veltrix-qt child with this process's environment; under the
    // sanitizers the Qt libraries' own leaks are not its failure.
    static void PrepareChild(QProcess& p)
    {
        QProcessEnvironment env{QProcessEnvironment::systemEnvironment()};
        env.insert("LSAN_OPTIONS", "suppressions=" VELTRIX_TEST_DATA_DIR "/../functional/framework/lsan-x11.supp");
        p.setProcessEnvironment(env);
    }

    // The sockets the server holds open.
    static int Open(const PaymentServer& server) { return static_cast<int>(server.findChildren<QLocalSocket*>().size()); }

    // Stops the time-out of the server's one open connection, so that a drop
    // can only come from what the client sent, however slow the machine.
    static bool HoldTimeout(const PaymentServer& server)
    {
        const QList<QLocalSocket*> sockets{server.findChildren<QLocalSocket*>()};
        if (sockets.size() != 1) return false;
        for (QTimer* t : sockets[0]->findChildren<QTimer*>(QString{}, Qt::FindDirectChildrenOnly)) {
            if (t->isSingleShot() && t->interval() == PaymentServer::CONNECTION_TIMEOUT_MS) {
                t->stop();
                return true;
            }
        }
        return false;
    }

    testlib::TempDir tmp;
    std::string datadir;
    QString address, main_address;
    std::vector<SendCoinsRecipient> requests;
    std::vector<Message> messages;
};

TEST_F(PaymentServerTests, HandlesEachKindOfText)
{
    const testlib::TempDir files;
    const std::string request_file{files.text() + "/pay.bip70"};
    std::ofstream{request_file} << "not read";
    const QString parse_error{
        "URI cannot be parsed! This can be caused by an invalid Veltrix address or malformed URI parameters."};
    const QString slashes{"'vtr://' is not a valid URI. Use 'vtr:' instead."};
    const QString decoder{"Invalid or unsupported Base58-encoded address."};
    struct Case {
        QString text;
        std::vector<Message> messages;
        bool request;
    };
    const std::vector<Case> cases{
        {"vtr:" + address + "?amount=1.5", {}, true},
        {"VTR:" + address, {}, true},
        {"vTr:" + address + "?label=x", {}, true},
        {"vtr://" + address, {{"URI handling", slashes, ERROR_STYLE}}, false},
        {"VtR://" + address, {{"URI handling", slashes, ERROR_STYLE}}, false},
        {"vtr:" + address + "?amount=1.5x", {{"URI handling", parse_error, WARNING_STYLE}}, false},
        // A refused "req-" item beside an "r" item: the parse error, never the BIP70 text.
        {"vtr:" + main_address + "?req-foo=1&r=https://m.example/", {{"URI handling", parse_error, WARNING_STYLE}},
         false},
        {"vtr:" + address + "?amount=21000000.00000001", {{"URI handling", parse_error, WARNING_STYLE}}, false},
        {"vtr:" + main_address, {{"URI handling", decoder, ERROR_STYLE}}, false},
        {"vtr:" + main_address + "?r=https://m.example/",
         {{"URI handling", BIP70, WARNING_STYLE}, {"URI handling", decoder, ERROR_STYLE}},
         false},
        // The key is case-sensitive.
        {"vtr:" + main_address + "?R=https://m.example/", {{"URI handling", decoder, ERROR_STYLE}}, false},
        {QString::fromStdString(request_file), {{"Payment request file handling", BIP70, WARNING_STYLE}}, false},
        {QString::fromStdString(files.text() + "/missing.bip70"), {}, false},
        {"hello there", {}, false},
        {"", {}, false},
    };
    PaymentServer server{nullptr, false};
    Watch(server);
    server.uiReady();
    for (const Case& c : cases) {
        requests.clear();
        messages.clear();
        server.handleURIOrFile(c.text);
        EXPECT_EQ(messages, c.messages) << c.text.toStdString();
        ASSERT_EQ(requests.size(), c.request ? 1U : 0U) << c.text.toStdString();
        if (c.request) {
            EXPECT_EQ(requests[0].address, address);
        }
    }
    std::remove(request_file.c_str());
}

// Command-line URIs (read as UTF-8, options and other words skipped) come
// first, then those that arrived while held; each text once; nothing before
// uiReady, everything at once after it.
TEST_F(PaymentServerTests, HoldsTextsUntilTheWindowIsReady)
{
    ParseCommandLine({"-regtest", "vtr:" + address.toStdString() + "?label=%C3%A9t%C3%A9",
                      "VTR:" + address.toStdString() + "?label=\xc3\xa9t\xc3\xa9", "notauri", "-vtr:x",
                      "vtr:" + address.toStdString() + "?label=%C3%A9t%C3%A9"});
    PaymentServer server{nullptr, false};
    Watch(server);
    server.handleURIOrFile("vtr:" + address + "?label=late");
    server.handleURIOrFile("vtr:" + address + "?label=late");
    server.handleURIOrFile("vtr://held");
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(messages.empty());

    server.uiReady();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].label, QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(requests[1].label, QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(requests[2].label, "late");
    EXPECT_EQ(messages.size(), 1U);
    // Drained once: a second call finds nothing, and new texts go straight through.
    server.uiReady();
    EXPECT_EQ(requests.size(), 3U);
    server.handleURIOrFile("vtr:" + address + "?label=now");
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[3].label, "now");
}

// File-open events never come on Linux: sent here by hand to the
// application, whose filter the server is.
TEST_F(PaymentServerTests, ConsumesFileOpenEvents)
{
    const testlib::TempDir files;
    const std::string request_file{files.text() + "/pay.bip70"};
    std::ofstream{request_file} << "x";
    PaymentServer server{&guitest::App(), false};
    Watch(server);
    server.uiReady();
    QFileOpenEvent by_url{QUrl{"vtr:" + address + "?amount=2"}};
    EXPECT_TRUE(QApplication::sendEvent(&guitest::App(), &by_url));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].amount, 200000000);
    QFileOpenEvent by_file{QString::fromStdString(request_file)};
    EXPECT_TRUE(QApplication::sendEvent(&guitest::App(), &by_file));
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(std::get<0>(messages[0]), "Payment request file handling");
    QFileOpenEvent empty{QUrl{}};
    EXPECT_TRUE(QApplication::sendEvent(&guitest::App(), &empty));
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_EQ(messages.size(), 1U);
    std::remove(request_file.c_str());
}

// No URIs: no connection. Then "vtr:x" byte for byte, read by a plain server
// after the sender is done (the socket keeps what was written).
TEST_F(PaymentServerTests, SendsOneQStringPerConnection)
{
    const QString name{PaymentServer::localServerName()};
    ASSERT_FALSE(name.isEmpty());
    QLocalServer reader;
    ASSERT_TRUE(reader.listen(name)) << reader.errorString().toStdString();
    EXPECT_FALSE(PaymentServer::ipcSendCommandLine());
    EXPECT_FALSE(reader.hasPendingConnections());

    ParseCommandLine({"vtr:x"});
    ASSERT_TRUE(PaymentServer::ipcSendCommandLine());
    ASSERT_TRUE(reader.waitForNewConnection(5000));
    QLocalSocket* socket{reader.nextPendingConnection()};
    ASSERT_TRUE(guitest::WaitUntil([&] { return socket->bytesAvailable() >= 14; }, 5000));
    EXPECT_EQ(socket->readAll().toHex(' '), "00 00 00 0a 00 76 00 74 00 72 00 3a 00 78");
    EXPECT_FALSE(reader.hasPendingConnections());
}

// With nobody listening the sender gives up; the URI stays for this
// instance, which handles it after uiReady.
TEST_F(PaymentServerTests, WithoutAFirstInstanceTheURIStaysHere)
{
    ParseCommandLine({"vtr:" + address.toStdString() + "?amount=3"});
    EXPECT_FALSE(PaymentServer::ipcSendCommandLine());
    PaymentServer server{nullptr, true};
    Watch(server);
    EXPECT_TRUE(requests.empty());
    server.uiReady();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].amount, 300000000);
}

// A second veltrix-qt for the same data directory hands its URI over and
// exits 0; one for another data directory never reaches this one and starts
// on its own.
TEST_F(PaymentServerTests, SecondInstanceAsARealProcess)
{
    PaymentServer server{nullptr, true};
    Watch(server);
    server.uiReady();
    const QString uri{"vtr:" + address + "?amount=0.25&label=shop"};
    QProcess second;
    PrepareChild(second);
    second.start(VELTRIX_QT_PATH, {"-regtest", "-datadir=" + QString::fromStdString(datadir), "-splash=0", uri});
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(guitest::WaitUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(guitest::WaitUntil([&] { return !requests.empty(); }, 5000));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].address, address);
    EXPECT_EQ(requests[0].amount, 25000000);
    EXPECT_EQ(requests[0].label, "shop");

    const testlib::TempDir other_tmp;
    const std::string other{LongDir(other_tmp)};
    const QString other_log{QString::fromStdString(other) + "/regtest/debug.log"};
    QProcess third;
    PrepareChild(third);
    third.start(VELTRIX_QT_PATH, {"-regtest", "-datadir=" + QString::fromStdString(other), "-splash=0",
                                  "-listen=0", "-server=0", uri});
    ASSERT_TRUE(third.waitForStarted());
    // Its log appears only after the hand-over attempt failed.
    EXPECT_TRUE(guitest::WaitUntil(
        [&] { return QFile::exists(other_log) || third.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(third.state(), QProcess::Running);
    // An orderly end closes its own socket.
    third.terminate();
    if (!guitest::WaitUntil([&] { return third.state() == QProcess::NotRunning; }, 60000)) third.kill();
    third.waitForFinished();
    // Its hand-over attempt came nowhere near this server.
    QApplication::processEvents();
    EXPECT_EQ(requests.size(), 1U);

    // Without URIs a second instance never connects: it goes on to start
    // (its log appears) with nothing sent here.
    int connections{0};
    QObject::connect(server.findChild<QLocalServer*>(), &QLocalServer::newConnection, [&] { ++connections; });
    const QString log{QString::fromStdString(datadir) + "/regtest/debug.log"};
    ASSERT_FALSE(QFile::exists(log));
    QProcess plain;
    PrepareChild(plain);
    plain.start(VELTRIX_QT_PATH, {"-regtest", "-datadir=" + QString::fromStdString(datadir), "-splash=0",
                                  "-listen=0", "-server=0"});
    ASSERT_TRUE(plain.waitForStarted());
    EXPECT_TRUE(
        guitest::WaitUntil([&] { return QFile::exists(log) || plain.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(plain.state(), QProcess::Running);
    plain.kill();
    plain.waitForFinished();
    QApplication::processEvents();
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(requests.size(), 1U);
}

// The name is fixed by the directory's text alone, so every build of any Qt
// version meets the others: SipHash-2-4 with a zero key of "/regtest"
// (computed apart from this code, with the published vectors checked).
TEST(PaymentServerNameTests, NameIsAFixedHashOfTheDataDirectory)
{
    guitest::App();
    SelectParams(ChainType::REGTEST);
    g_args.ForceSetArg("-datadir", "/");
    EXPECT_EQ(QFileInfo{PaymentServer::localServerName()}.fileName(), "VeltrixQt8785873004409114364");
}

// The socket grants nothing to group or others even under an open umask,
// and sits in the session's runtime directory, which is private.
TEST_F(PaymentServerTests, SocketIsUserOnly)
{
    const mode_t old_mask{umask(0)};
    PaymentServer server{nullptr, true};
    umask(old_mask);
    const QString name{PaymentServer::localServerName()};
    const QString runtime{QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"))};
    // A deep test tree leaves no room in the runtime directory.
    if ((runtime + "/" + QFileInfo{name}.fileName()).toUtf8().size() <= 106) {
        EXPECT_EQ(QFileInfo{name}.path(), runtime);
    }
    EXPECT_TRUE(QFileInfo{name}.fileName().startsWith("VeltrixQt"));
    struct stat st{};
    ASSERT_EQ(stat(QFileInfo{name}.path().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0U);
    ASSERT_EQ(stat(name.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0U);

    // Another user cannot connect, even where the directories would let it through.
    if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const std::string path{name.toStdString()};
    const std::string dir{QFileInfo{name}.path().toStdString()};
    const std::string root{fs::PathToUtf8(testlib::ProcessTempRoot())};
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    testlib::Child other{[&](int, int) {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        if (access(dir.c_str(), X_OK) != 0) return 4;
        const int fd{socket(AF_UNIX, SOCK_STREAM, 0)};
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), addr.sun_path);
        const int rc{connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr))};
        return rc == 0 ? 1 : (errno == EACCES ? 0 : 3);
    }};
    const int outcome{other.Wait()};
    chmod(root.c_str(), 0700);
    chmod(dir.c_str(), 0700);
    if (outcome == 4) GTEST_SKIP() << "a directory above the test tree is closed to other users";
    EXPECT_EQ(outcome, 0);
}

// Without a runtime directory, or with one so long that the socket would not
// fit in sun_path, the socket goes into a 0700 directory of the program's
// own below the user's data path, narrowed when it was left wider; when that
// is too deep too, into one in /tmp.
TEST_F(PaymentServerTests, FallsBackToAPrivateDirectory)
{
    // Short, so that the fallback fits however deep the test tree lies.
    const testlib::ShortTempDir base;
    const std::string data_home{base.text() + "/share"};
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string long_runtime{tmp.text() + "/"};
    long_runtime += std::string(std::max<size_t>(100, long_runtime.size() + 1) - long_runtime.size(), 'r');
    ASSERT_EQ(mkdir(long_runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", long_runtime.c_str(), 1);
    const QString own{QString::fromStdString(data_home) + "/veltrix-qt"};

    const mode_t old_mask{umask(0)};
    const QString name{PaymentServer::localServerName()};
    umask(old_mask);
    EXPECT_EQ(QFileInfo{name}.path(), own);
    EXPECT_LE(name.toUtf8().size(), 106);
    struct stat st{};
    ASSERT_EQ(stat(own.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(chmod(own.toLocal8Bit().constData(), 0755), 0);
    {
        PaymentServer server{nullptr, true};
        EXPECT_EQ(PaymentServer::localServerName(), name);
        ASSERT_EQ(stat(own.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        // It works: the text gets through, besides being handled here.
        ParseCommandLine({"vtr:" + address.toStdString()});
        EXPECT_TRUE(PaymentServer::ipcSendCommandLine());
        Watch(server);
        server.uiReady();
        EXPECT_TRUE(guitest::WaitUntil([&] { return requests.size() == 2; }, 5000));
    }

    // A data path too deep as well: the program's own directory in /tmp.
    std::string deep{data_home + "/"};
    deep += std::string(120, 'h');
    setenv("XDG_DATA_HOME", deep.c_str(), 1);
    const std::string last{"/tmp/veltrix-qt-" + std::to_string(geteuid())};
    // The directory is the user's, shared with this test in any other tree:
    // a lock on /tmp keeps one from removing it under the other.
    const int tmp_fd{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(tmp_fd, 0);
    ASSERT_EQ(flock(tmp_fd, LOCK_EX), 0);
    const bool existed{access(last.c_str(), F_OK) == 0};
    const mode_t mask_again{umask(0)};
    const QString short_name{PaymentServer::localServerName()};
    umask(mask_again);
    EXPECT_EQ(QFileInfo{short_name}.path().toStdString(), last);
    ASSERT_EQ(stat(last.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    if (!existed) rmdir(last.c_str());
    close(tmp_fd);
}

// A runtime directory is taken while the whole socket path stays within the
// 106 bytes that Qt's listen accepts, and left one byte later; a server on
// the longest such path listens.
TEST_F(PaymentServerTests, RuntimeDirectoryOnlyWhileThePathFits)
{
    const QString base{QFileInfo{PaymentServer::localServerName()}.fileName()};
    const testlib::ShortTempDir top;
    // The fallback for the longer one, kept out of /tmp.
    setenv("XDG_DATA_HOME", (top.text() + "/share").c_str(), 1);
    for (const int total : {106, 107}) {
        std::string runtime{top.text() + "/" + std::to_string(total)};
        runtime += std::string(static_cast<size_t>(total) - 1 - static_cast<size_t>(base.size()) - runtime.size(), 'x');
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const QString name{PaymentServer::localServerName()};
        EXPECT_EQ(QFileInfo{name}.path().toStdString() == runtime, total == 106) << total;
        if (total != 106) continue;
        EXPECT_EQ(name.toUtf8().size(), 106);
        PaymentServer server{nullptr, true};
        ASSERT_NE(server.findChild<QLocalServer*>(), nullptr);
        EXPECT_TRUE(server.findChild<QLocalServer*>()->isListening());
    }
}

// The receiver on the GUI thread: a timer of the window keeps firing while
// clients stall, vanish or send garbage; each such client is dropped, a
// split text arrives whole, and a connection carries one text.
TEST_F(PaymentServerTests, ReceiverNeverWaitsAndDropsBadClients)
{
    PaymentServer server{nullptr, true};
    Watch(server);
    server.uiReady();
    const QString name{PaymentServer::localServerName()};
    int ticks{0};
    QTimer gui;
    QObject::connect(&gui, &QTimer::timeout, [&] { ++ticks; });
    gui.start(20);
    const auto frame{[](const QString& text) {
        QByteArray b;
        QDataStream out{&b, QIODevice::WriteOnly};
        out.setVersion(QDataStream::Qt_4_0);
        out << text;
        return b;
    }};

    // Bad lengths are dropped at once, not by the timeout: it is held, and
    // the bounds are only guards.
    for (const QByteArray& bytes : {QByteArray::fromHex("7fffffff"), QByteArray::fromHex("ffffffff"),
                                    QByteArray::fromHex("00000003414243"), QByteArray::fromHex("00010001")}) {
        QLocalSocket client;
        client.connectToServer(name);
        ASSERT_TRUE(client.waitForConnected(5000));
        ASSERT_TRUE(guitest::WaitUntil([&] { return Open(server) == 1; }, 30000));
        ASSERT_TRUE(HoldTimeout(server));
        client.write(bytes);
        EXPECT_TRUE(guitest::WaitUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }, 30000))
            << bytes.toHex().toStdString();
        EXPECT_TRUE(guitest::WaitUntil([&] { return Open(server) == 0; }, 30000));
    }
    {
        // Closed before 4 bytes: gone at once, the loop idles again.
        QLocalSocket client;
        client.connectToServer(name);
        ASSERT_TRUE(client.waitForConnected(5000));
        ASSERT_TRUE(guitest::WaitUntil([&] { return Open(server) == 1; }, 30000));
        ASSERT_TRUE(HoldTimeout(server));
        client.write(QByteArray::fromHex("0000"));
        client.flush();
        client.disconnectFromServer();
        EXPECT_TRUE(guitest::WaitUntil([&] { return Open(server) == 0; }, 30000));
        const int before{ticks};
        EXPECT_TRUE(guitest::WaitUntil([&] { return ticks >= before + 5; }, 2000));
    }
    {
        // Split over two writes 500 ms apart, then a second text on the same connection.
        QLocalSocket client;
        client.connectToServer(name);
        ASSERT_TRUE(client.waitForConnected(5000));
        const QByteArray bytes{frame("vtr:" + address + "?label=split") + frame("vtr:" + address + "?label=extra")};
        client.write(bytes.left(9));
        client.flush();
        QTimer::singleShot(500, &client, [&] { client.write(bytes.mid(9)); });
        EXPECT_TRUE(guitest::WaitUntil([&] { return !requests.empty(); }, 5000));
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].label, "split");
        EXPECT_TRUE(guitest::WaitUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }, 2000));
        QTest::qWait(100);
        EXPECT_EQ(requests.size(), 1U);
    }
    {
        // Silent: dropped after the timeout while the GUI timer ran on.
        QLocalSocket client;
        client.connectToServer(name);
        ASSERT_TRUE(client.waitForConnected(5000));
        const int before{ticks};
        EXPECT_TRUE(guitest::WaitUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }, 60000));
        EXPECT_GE(ticks - before, 50);
        EXPECT_TRUE(guitest::WaitUntil([&] { return Open(server) == 0; }, 2000));
    }
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_TRUE(messages.empty());
}

// The sender answers true only when every byte left: a receiver that closes
// at once, or one that never reads, makes it false.
TEST_F(PaymentServerTests, SenderFailsUnlessEveryByteWasWritten)
{
    const std::string path{PaymentServer::localServerName().toStdString()};
    // Far more than the socket buffers hold, so the close is seen.
    ParseCommandLine({"vtr:" + std::string(2 * 1024 * 1024, 'a')});
    for (const bool close_at_once : {true, false}) {
        unlink(path.c_str());
        const int listener{socket(AF_UNIX, SOCK_STREAM, 0)};
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::atomic<bool> done{false};
        std::thread receiver{[&] {
            const int fd{accept(listener, nullptr, nullptr)};
            if (!close_at_once) {
                while (!done) std::this_thread::yield();
            }
            close(fd);
        }};
        EXPECT_FALSE(PaymentServer::ipcSendCommandLine()) << close_at_once;
        done = true;
        receiver.join();
        close(listener);
    }
    unlink(path.c_str());
}

class OpenURIDialogTests : public PaymentServerTests
{
protected:
    void SetUp() override
    {
        PaymentServerTests::SetUp();
        InitGuiResources();
        style.reset(PlatformStyle::instantiate("other"));
    }
    std::unique_ptr<const PlatformStyle> style;
};

TEST_F(OpenURIDialogTests, AcceptsOnlyParsableURIs)
{
    OpenURIDialog dlg{style.get(), nullptr};
    EXPECT_EQ(dlg.windowTitle(), "Open veltrix URI");
    auto* edit{dlg.findChild<QValidatedLineEdit*>("uriEdit")};
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->placeholderText(), "vtr:");
    QPushButton* ok{dlg.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
    int accepted{0};
    QObject::connect(&dlg, &QDialog::accepted, [&] { ++accepted; });
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    for (const QString& text : {QString{}, "vtr:" + address + "?amount=x", "vtr:" + address + "?req-x=1"}) {
        edit->setText(text);
        // As the user does: the button takes the focus, the field keeps its mark.
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(dlg.isVisible()) << text.toStdString();
        EXPECT_FALSE(edit->isValid()) << text.toStdString();
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
    }
    EXPECT_EQ(accepted, 0);
    guitest::SaveScreenshot(dlg, "receive-sign-psbt/open_uri_invalid");
    EXPECT_FALSE(edit->isValid());
    EXPECT_TRUE(edit->styleSheet().contains("#FF8080"));

    // Another network's address parses: the dialog closes and the payment
    // server, given the text as the main window gives it, reports it.
    edit->setText("vtr:" + main_address);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(accepted, 1);
    PaymentServer server{nullptr, false};
    Watch(server);
    server.uiReady();
    server.handleURIOrFile(dlg.getURI());
    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(std::get<2>(messages[0]), ERROR_STYLE);
}

TEST_F(OpenURIDialogTests, PasteReplacesOnlyTheSelection)
{
    OpenURIDialog dlg{style.get(), nullptr};
    auto* edit{dlg.findChild<QValidatedLineEdit*>("uriEdit")};
    QApplication::clipboard()->setText("XYZ");
    edit->setText("vtr:abc123");
    edit->setSelection(4, 3);
    dlg.findChild<QToolButton*>("pasteButton")->click();
    EXPECT_EQ(dlg.getURI(), "vtr:XYZ123");
    // Not trimmed.
    edit->setText(" vtr:x ");
    EXPECT_EQ(dlg.getURI(), " vtr:x ");
}

TEST_F(OpenURIDialogTests, CancelEscapeAndCtrlWCloseWithoutAccepting)
{
    for (int how{0}; how < 3; ++how) {
        OpenURIDialog dlg{style.get(), nullptr};
        dlg.findChild<QValidatedLineEdit*>("uriEdit")->setText("vtr:" + address);
        int accepted{0};
        QObject::connect(&dlg, &QDialog::accepted, [&] { ++accepted; });
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        if (how == 0) dlg.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        if (how == 1) QTest::keyClick(&dlg, Qt::Key_Escape);
        if (how == 2) QTest::keyClick(&dlg, Qt::Key_W, Qt::ControlModifier);
        EXPECT_TRUE(guitest::WaitUntil([&] { return !dlg.isVisible(); }, 2000)) << how;
        EXPECT_EQ(accepted, 0) << how;
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << how;
    }
}

} // namespace
