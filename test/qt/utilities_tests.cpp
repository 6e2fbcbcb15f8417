// The view, dialog and window utilities: clipboard and selection, file
// dialog suffixes through the dialog seam, shortcuts, menus and the
// exception-safe connection with the application's two handlers.
#include "guitest.h"

#include <lib/logcapture.h>
#include <qt/guiutil.h>

#include <QClipboard>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(GuiUtilitiesTests, ClipboardAndFirstSelectedRow)
{
    // The clipboard and widgets need an application object, so it has to exist before them.
    guitest::App();
    QClipboard* clipboard{QApplication::clipboard()};
    // The offscreen platform has no selection clipboard: only the main one.
    ASSERT_FALSE(clipboard->supportsSelection());
    GUIUtil::setClipboard("hello");
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), "hello");

    QStandardItemModel model{3, 2};
    // Column 0 gets no items, which the hasEntryData check on empty cells relies on. The model
    // owns the items.
    for (int r{0}; r < 3; ++r) model.setItem(r, 1, new QStandardItem{QString{"row%1"}.arg(r)});
    // Declared after the model and so destroyed before it; setModel takes no ownership.
    QTableView view;
    view.setModel(&model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    // Lets the second selectRow call add to the first instead of replacing it.
    view.setSelectionMode(QAbstractItemView::MultiSelection);
    EXPECT_FALSE(GUIUtil::hasEntryData(&view, 1, Qt::EditRole));
    GUIUtil::copyEntryData(&view, 1);
    EXPECT_EQ(clipboard->text(), "hello"); // nothing selected: nothing copied
    view.selectRow(1);
    view.selectRow(2);
    // One entry per selected row, though two cells are selected in each.
    EXPECT_EQ(GUIUtil::getEntryData(&view, 1).size(), 2);
    EXPECT_TRUE(GUIUtil::hasEntryData(&view, 1, Qt::EditRole));
    EXPECT_FALSE(GUIUtil::hasEntryData(&view, 0, Qt::EditRole)); // empty cells
    GUIUtil::copyEntryData(&view, 1);
    // With rows 1 and 2 selected, the first one's text is copied.
    EXPECT_EQ(clipboard->text(), "row1");
    EXPECT_TRUE(GUIUtil::getEntryData(nullptr, 1).isEmpty());
}

// On a real display (test/qt/under_xvfb.py): the selection clipboard gets
// the text too, and a window under another is obscured until it is brought
// to the front.
TEST(GuiUtilitiesDisplayTests, SelectionAndStackingOnARealDisplay)
{
    const char* platform{std::getenv("QT_QPA_PLATFORM")};
    // The variable may be unset, so the pointer is tested before a string is built from it. The
    // skip comes before the application is created, which would otherwise need the display.
    if (!platform || std::string{platform} != "xcb") GTEST_SKIP() << "needs a display";
    guitest::App();
    QClipboard* clipboard{QApplication::clipboard()};
    ASSERT_TRUE(clipboard->supportsSelection());
    GUIUtil::setClipboard("on both");
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), "on both");
    EXPECT_EQ(clipboard->text(QClipboard::Selection), "on both");

    QWidget below, above;
    below.setGeometry(200, 200, 300, 200);
    // Spans 150 to 550 across and 150 to 450 down, so it covers all of the window below, which
    // spans 200 to 500 and 200 to 400.
    above.setGeometry(150, 150, 400, 300);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    // Stacking is settled by the display server in its own time, so the state is polled for up to
    // ten seconds rather than read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !GUIUtil::isObscured(&below); }, 10000));
    above.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&above));
    EXPECT_TRUE(QTest::qWaitFor([&] { return GUIUtil::isObscured(&below); }, 10000));
    EXPECT_FALSE(GUIUtil::isObscured(&above));
    GUIUtil::bringToFront(&below);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !GUIUtil::isObscured(&below); }, 10000));
    // The raised window covers just the middle of the larger one and leaves a rim of about 50
    // pixels, so partial cover already counts as obscured.
    EXPECT_TRUE(GUIUtil::isObscured(&above));
    // A hidden window comes back shown and in front.
    below.hide();
    GUIUtil::bringToFront(&below);
    EXPECT_TRUE(below.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !GUIUtil::isObscured(&below); }, 10000));
}

TEST(GuiUtilitiesTests, FileDialogSuffixes)
{
    guitest::App();
    // The first parenthesis holds no pattern, so the search must pass over "(Binary)" to reach
    // "*.psbt".
    EXPECT_EQ(GUIUtil::ExtractFirstSuffixFromFilter("Partially Signed Transaction (Binary) (*.psbt)"), "psbt");
    EXPECT_EQ(GUIUtil::ExtractFirstSuffixFromFilter("Two kinds (*.a *.b)"), "a");
    EXPECT_EQ(GUIUtil::ExtractFirstSuffixFromFilter("All files (*)"), "");

    struct Case {
        QString chosen;
        QString selected_filter;
        QString result;
        // Taken from the chosen filter and not from the path: "/tmp/export.txt" under the csv
        // filter keeps its name but still reports "csv".
        QString suffix;
    };
    // The suffix is added when the name has none. A trailing dot is not doubled, a filter without
    // a suffix adds nothing, and a cancelled dialog must stay an empty string, not turn into
    // ".csv".
    const Case cases[]{
        {"/tmp/export", "Comma separated file (*.csv)", "/tmp/export.csv", "csv"},
        {"/tmp/export.txt", "Comma separated file (*.csv)", "/tmp/export.txt", "csv"},
        {"/tmp/export.", "Comma separated file (*.csv)", "/tmp/export.csv", "csv"},
        {"/tmp/export", "All files (*)", "/tmp/export", ""},
        {"", "Comma separated file (*.csv)", "", "csv"}, // cancelled
    };
    QString seen_dir;
    for (const Case& c : cases) {
        // Stands in for the real dialog, which would wait for a user. It holds the case by
        // reference, so it is set anew in each pass.
        GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString& dir, const QString&,
                                            QString* selected_filter) {
            seen_dir = dir;
            *selected_filter = c.selected_filter;
            return c.chosen;
        };
        // The "All files" case expects an empty suffix, so the start value must differ from that
        // to show that it was written.
        QString suffix{"unset"};
        EXPECT_EQ(GUIUtil::getSaveFileName(nullptr, "Save", "", "filter", &suffix), c.result) << c.chosen.toStdString();
        EXPECT_EQ(suffix, c.suffix) << c.chosen.toStdString();
        EXPECT_FALSE(seen_dir.isEmpty()); // the documents folder stands in for an empty directory
    }
    GUIUtil::g_get_open_file_name = [](QWidget*, const QString&, const QString& dir, const QString&,
                                       QString* selected_filter) {
        *selected_filter = "Any (*.psbt)";
        return dir + "/x";
    };
    QString suffix;
    EXPECT_EQ(GUIUtil::getOpenFileName(nullptr, "Open", "/srv", "f", &suffix), "/srv/x"); // no suffix appended
    // Opening reports the filter's suffix too, even though it leaves the path alone.
    EXPECT_EQ(suffix, "psbt");
}

TEST(GuiUtilitiesTests, ShortcutsMenusAndDialogs)
{
    guitest::App();
    QWidget window;
    auto* button{new QPushButton{"go", &window}};
    GUIUtil::AddButtonShortcut(button, QKeySequence{"Ctrl+G"});
    window.show();
    QApplication::setActiveWindow(&window); // a window shortcut needs its window active
    ASSERT_TRUE(window.isActiveWindow());
    QSignalSpy clicks{button, &QPushButton::clicked};
    // The key goes to the window and not to the button, so a click can come from nothing but the
    // shortcut.
    QTest::keyClick(&window, Qt::Key_G, Qt::ControlModifier);
    // The wait counts clicks that arrive after it starts, so the shortcut has to deliver its click
    // later, from the event loop, and not within keyClick.
    EXPECT_TRUE(clicks.wait(2000));
    EXPECT_EQ(clicks.size(), 1);

    // Offscreen can show a menu; the minimal platform is tested in a child below.
    QMenu menu;
    menu.addAction("entry");
    GUIUtil::PopupMenu(&menu, QPoint(10, 10));
    EXPECT_TRUE(menu.isVisible());
    menu.hide();

    auto* dialog{new QDialog};
    // Becomes null when the dialog is destroyed; the plain pointer must not be used after that.
    QPointer<QDialog> alive{dialog};
    // Returns at once, unlike exec(), so the checks below run while the dialog is open.
    GUIUtil::ShowModalDialogAsynchronously(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    dialog->close();
    // No event loop runs here to carry out the deletion that closing scheduled, so it is delivered
    // by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());

    QProgressDialog progress;
    GUIUtil::PolishProgressDialog(&progress);
    // Zero shows the dialog without Qt's default delay of four seconds.
    EXPECT_EQ(progress.minimumDuration(), 0);
    QLabel label;
    EXPECT_FALSE(GUIUtil::HasPixmap(&label));
    QPixmap pixmap{4, 4};
    pixmap.fill(Qt::red);
    label.setPixmap(pixmap);
    EXPECT_TRUE(GUIUtil::HasPixmap(&label));
}

TEST(GuiUtilitiesTests, PopupMenuOpensNothingOnTheMinimalPlatform)
{
    // This case's own process: the platform is chosen before the application.
    setenv("QT_QPA_PLATFORM", "minimal", 1);
    guitest::App();
    // The platform is fixed when the application is constructed. Had one existed before the
    // variable was set, the test would stop here instead of checking the wrong platform.
    ASSERT_EQ(QGuiApplication::platformName(), "minimal");
    QMenu menu;
    menu.addAction("entry");
    GUIUtil::PopupMenu(&menu, QPoint(10, 10));
    EXPECT_FALSE(menu.isVisible());
}

// An application object with the two handlers the connections call by name.
class HandlerApp : public QApplication
{
    Q_OBJECT

public:
    using QApplication::QApplication;
    std::vector<std::string> non_fatal;
    std::vector<std::string> runaway;

public Q_SLOTS:
    // The slot's name and its QString parameter must stay as they are, since the call finds them
    // at run time and the compiler would not notice a change.
    void handleNonFatalException(const QString& message) { non_fatal.push_back(message.toStdString()); }
    void handleRunawayException(const QString& message) { runaway.push_back(message.toStdString()); }
};

class Thrower : public QObject
{
    Q_OBJECT

public:
    // Picks what slot() throws: 0 a failed check, 1 a standard exception, anything else an int.
    int what{0};

Q_SIGNALS:
    void fire();

public:
    void slot()
    {
        if (what == 0) throw NonFatalCheckError("broken invariant", std::source_location::current());
        if (what == 1) throw std::runtime_error("runtime trouble");
        // Not derived from std::exception, so only a catch-all handler can stop it and there is no
        // message to read.
        throw 7;
    }
};

TEST(GuiUtilitiesTests, ExceptionSafeConnectHandsExceptionsToTheApplication)
{
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // outlive it.
    static int argc{1};
    static char name[]{"qt_tests"};
    static char* argv[]{name, nullptr};
    HandlerApp app{argc, argv};
    testlib::LogCapture log;
    Thrower thrower;
    GUIUtil::ExceptionSafeConnect(&thrower, &Thrower::fire, &thrower, &Thrower::slot);
    for (int what : {0, 1, 2}) {
        thrower.what = what;
        // Sender and receiver share a thread, so the slot runs inside the emit; an exception that
        // got past the connection would end up in this loop.
        Q_EMIT thrower.fire();
    }
    ASSERT_EQ(app.non_fatal.size(), 1u);
    EXPECT_NE(app.non_fatal[0].find("broken invariant"), std::string::npos);
    // The order follows the loop: the standard exception passes on its own text, the int gets the
    // fixed one.
    EXPECT_EQ(app.runaway, (std::vector<std::string>{"runtime trouble", "Unknown failure occurred."}));
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("Thrower->Thrower"), std::string::npos) << lines;
}

// Calls posted from other threads run on the owner's thread in each thread's
// order; a call that deletes the owner drops the calls behind it.
TEST(GuiUtilitiesTests, QueuedCallsRunInOrderOnTheOwnersThread)
{
    guitest::App();
    auto* owner{new QObject};
    auto* calls{new GUIUtil::QueuedCalls(owner)};
    // Needs no lock, because the posted calls run on the thread that also reads it.
    std::vector<std::pair<int, int>> ran;
    bool all_on_owner_thread{true};
    std::vector<std::thread> posters;
    for (int t{0}; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i{0}; i < 200; ++i) {
                // The numbers are captured by value, since the loops that hold them have moved on
                // or ended by the time the call runs.
                calls->post([&, t, i] {
                    all_on_owner_thread = all_on_owner_thread && QThread::currentThread() == owner->thread();
                    ran.emplace_back(t, i);
                });
            }
        });
    }
    // This thread is blocked here and runs no events, so post() must queue and return; if it
    // waited for its call to run, the join would never end.
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 800u; }, 20000));
    EXPECT_TRUE(all_on_owner_thread);
    std::vector<int> next(4, 0);
    // next[t] is the number due from thread t. The order (0,0), (2,0), (0,1) passes, as threads
    // may interleave, but (0,1) ahead of (0,0) fails.
    for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++);

    int after_delete{0};
    const QPointer<QObject> alive{owner};
    calls->post([&] { delete owner; });
    // Queued before the event loop gets to run, so it is already waiting when the deletion happens
    // and must be dropped with the owner.
    calls->post([&] { ++after_delete; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 20000));
    EXPECT_EQ(after_delete, 0);
}

} // namespace

#include "utilities_tests.moc"
