// The shell's small pieces: the drawn resources and the embedded font, the
// shutdown window, and the text, path and thread helpers of GUIUtil.
#include "guitest.h"

#include <qt/guiutil.h>
#include <qt/utilitydialog.h>

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// An image counts as drawn once one pixel has a nonzero alpha. A path that is missing or cannot be
// decoded gives a null image of zero size, so both checks in the loop fail for it and name it.
TEST(ResourceTests, EveryImageAndTheFontLoad)
{
    guitest::App();
    InitGuiResources();
    QStringList names{":/icons/veltrix"};
    for (const char* icon : {"overview", "send", "receiving_addresses", "history", "connect_0", "connect_1",
                             "connect_2", "connect_3", "connect_4", "network_disabled", "synced", "proxy",
                             "lock_closed", "lock_open", "eye", "hd_enabled", "hd_disabled", "warning"}) {
        names << QString{":/icons/"} + icon;
    }
    // The index is padded with zeros to three digits, so 0 gives spinner-000 and 35 gives
    // spinner-035.
    for (int i{0}; i < 36; ++i) names << QString{":/animation/spinner-%1"}.arg(i, 3, 10, QChar{'0'});
    for (const QString& name : names) {
        const QImage img{name};
        EXPECT_FALSE(img.isNull()) << name.toStdString();
        // Drawn, not blank: some pixel is opaque.
        bool painted{false};
        // Both loop conditions look at painted, so the scan stops at the first visible pixel.
        for (int y{0}; y < img.height() && !painted; ++y) {
            for (int x{0}; x < img.width() && !painted; ++x) painted = qAlpha(img.pixel(x, y)) > 0;
        }
        EXPECT_TRUE(painted) << name.toStdString();
    }
    // The spinner turns: consecutive frames differ.
    EXPECT_NE(QImage{":/animation/spinner-000"}, QImage{":/animation/spinner-001"});

    GUIUtil::LoadFont(":/fonts/monospace");
    EXPECT_TRUE(QFontDatabase::families().contains(GUIUtil::FIXED_PITCH_FAMILY));
    // QFontInfo describes the font that was really matched, so a silent fallback to another family
    // would show here.
    const QFontInfo info{GUIUtil::fixedPitchFont(true)};
    EXPECT_EQ(info.family(), GUIUtil::FIXED_PITCH_FAMILY);
    EXPECT_TRUE(info.fixedPitch());
    // QFile reports size 0 for a file that does not exist, so this catches a missing licence as
    // well as an empty one.
    EXPECT_FALSE(QFile{":/fonts/monospace-licence"}.size() == 0);
}

// The statement runs in a child process, so the abort does not end this test run. The pattern is
// searched for in what the child writes to stderr.
TEST(ResourceDeathTest, MissingFontIsAProgrammingError)
{
    guitest::App();
    EXPECT_DEATH(GUIUtil::LoadFont(":/fonts/nosuch"), "id != -1");
}

TEST(ShutdownWindowTests, TitledCentredAndUnclosable)
{
    guitest::App();
    QMainWindow main;
    main.setWindowTitle("Veltrix - [regtest]");
    main.setGeometry(100, 120, 641, 401);
    main.show();
    // Taken while the window is still shown. For 641 x 401 the local centre is (320, 200), which
    // is (420, 320) on the screen if the requested geometry is granted.
    const QPoint centre{main.mapToGlobal(main.rect().center())};
    main.hide(); // the shutdown sequence hides every window first

    std::unique_ptr<QWidget> window{ShutdownWindow::showShutdownWindow(&main)};
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Veltrix - [regtest]");
    // Both halves use integer division, so an odd width or height rounds down here and the window
    // has to round the same way.
    EXPECT_EQ(window->pos(), QPoint(centre.x() - window->width() / 2, centre.y() - window->height() / 2));
    const auto* label{window->findChild<QLabel*>()};
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(),
              "Veltrix is shutting down…<br /><br />Do not shut down the computer until this window disappears.");
    guitest::SaveScreenshot(*window, "shutdown_window");

    // close() returns false when the widget ignores its close event. Ctrl+W, which closes the sign
    // and verify dialog, must have no effect here either.
    EXPECT_FALSE(window->close());
    QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(window->isVisible());
}

TEST(GuiUtilTests, TextHelpers)
{
    guitest::App();
    // The added <br> is not escaped itself, so line breaks have to be converted after the
    // escaping. The newline stays behind the tag.
    EXPECT_EQ(GUIUtil::HtmlEscape(QString{"a<b\nc & \"d\""}, true), "a&lt;b<br>\nc &amp; &quot;d&quot;");
    EXPECT_EQ(GUIUtil::HtmlEscape(std::string{"a<b\nc"}, false), "a&lt;b\nc");
    // Each occurrence becomes a link and the full stop stays outside it. The next check shows that
    // the match is case-sensitive.
    EXPECT_EQ(GUIUtil::MakeHtmlLink("see https://x.org/i and https://x.org/i.", "https://x.org/i"),
              "see <a href=\"https://x.org/i\">https://x.org/i</a> and <a href=\"https://x.org/i\">https://x.org/i</a>.");
    EXPECT_EQ(GUIUtil::MakeHtmlLink("HTTPS://X.ORG/I", "https://x.org/i"), "HTTPS://X.ORG/I");

    // Rows sit on both sides of each change of unit. Remainders are dropped: 7199 / 60 gives 119
    // minutes, and 7200 is the first value told in hours. In the last row 1814405 seconds remain
    // after two years, which is 3 weeks with 5 seconds dropped.
    struct Case {
        int64_t secs;
        const char* text;
    };
    const Case cases[]{
        {0, "0 second(s)"},         {59, "59 second(s)"},      {60, "1 minute(s)"},
        {7199, "119 minute(s)"},    {7200, "2 hour(s)"},       {172799, "47 hour(s)"},
        {172800, "2 day(s)"},       {1209599, "13 day(s)"},    {1209600, "2 week(s)"},
        {31556951, "52 week(s)"},   {31556952, "1 year(s) and 0 week(s)"},
        {2 * 31556952 + 3 * 604800 + 5, "2 year(s) and 3 week(s)"},
    };
    for (const Case& c : cases) EXPECT_EQ(GUIUtil::formatNiceTimeOffset(c.secs), c.text) << c.secs;

    EXPECT_EQ(GUIUtil::WalletDisplayName(QString{}), "[default wallet]");
    EXPECT_EQ(GUIUtil::WalletDisplayName(std::string{"savings"}), "savings");
    EXPECT_EQ(GUIUtil::TextWidth(QFontMetrics{QFont{}}, "abc"), QFontMetrics{QFont{}}.horizontalAdvance("abc"));
}

TEST(GuiUtilTests, PathsAndTheDefaultDataDirectory)
{
    guitest::App();
    const QString text{QString::fromUtf8("/tmp/d\xc3\xa9j\xc3\xa0 vu/\xe2\x82\xbf")};
    EXPECT_EQ(fs::PathToUtf8(GUIUtil::QStringToPath(text)), text.toStdString());
    EXPECT_EQ(GUIUtil::PathToQString(GUIUtil::QStringToPath(text)), text);

    // A copy, because the pointer from getenv need not stay valid once HOME is unset below.
    const std::string home{std::getenv("HOME")};
    EXPECT_EQ(GUIUtil::getDefaultDataDirectory(), QString::fromStdString(home + "/.veltrix"));
    unsetenv("HOME");
    EXPECT_THROW(GUIUtil::getDefaultDataDirectory(), std::runtime_error);
    // The environment belongs to the whole process, so HOME is put back for the tests that run
    // after this one.
    setenv("HOME", home.c_str(), 1);
}

TEST(GuiUtilTests, BlockingConnectionWaitsForTheGuiThread)
{
    QApplication& app{guitest::App()};
    // On the GUI thread itself a blocking queued call would wait for its own event loop and
    // deadlock, hence the direct type.
    EXPECT_EQ(GUIUtil::blockingGUIThreadConnection(), Qt::DirectConnection);

    QObject receiver;
    bool ran_on_gui{false};
    bool seen_after_call{false};
    Qt::ConnectionType worker_type{Qt::AutoConnection};
    std::unique_ptr<QThread> worker{QThread::create([&] {
        worker_type = GUIUtil::blockingGUIThreadConnection();
        QMetaObject::invokeMethod(
            &receiver, [&] { ran_on_gui = QThread::currentThread() == app.thread(); }, worker_type);
        // Blocking: the GUI thread has run the call when invokeMethod returns.
        seen_after_call = ran_on_gui;
        // The blocking call above holds the worker until exec delivers it, so quit cannot come
        // before the loop has started.
        app.quit();
    })};
    worker->start();
    app.exec();
    // The worker writes the captured locals, so they are read only after it has finished.
    worker->wait();
    EXPECT_EQ(worker_type, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(seen_after_call);
}

} // namespace
