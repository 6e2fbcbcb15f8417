// The GUI test kit: the application object of a test process, screenshots of
// windows under the build tree, and the routine that answers modal boxes.
// Each test case runs in its own process (ctest starts one per case), so a
// case may build the one QApplication of the process itself.
#ifndef VELTRIX_TEST_QT_GUITEST_H
#define VELTRIX_TEST_QT_GUITEST_H

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The program's compiled-in resources (icons, spinner, font). Outside any
// namespace, as the macro declares the resource's functions where it stands.
inline void InitGuiResources() { Q_INIT_RESOURCE(veltrix); }

namespace guitest {

// The process's plain QApplication, made on first use.
inline QApplication& App()
{
    static int argc{1};
    static char name[]{"qt_tests"};
    static char* argv[]{name, nullptr};
    static QApplication* app{QApplication::instance() ? qobject_cast<QApplication*>(QApplication::instance())
                                                      : new QApplication{argc, argv}};
    return *app;
}

// Saves w as screenshots/<case>.png below the build tree and checks that the
// picture holds something.
inline void SaveScreenshot(QWidget& w, const QString& name)
{
    const QDir dir{VELTRIX_QT_SCREENSHOT_DIR};
    ASSERT_TRUE(dir.mkpath(QFileInfo{dir.filePath(name)}.path()));
    // Pending layout requests first, so that the picture shows the final layout.
    QApplication::processEvents();
    const QPixmap shot{w.grab()};
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    EXPECT_TRUE(shot.save(dir.filePath(name + ".png"), "PNG")) << name.toStdString();
}

// Answers the next application-modal widget (a message box) from the event
// loop: answer gets the box and returns the button to click (null: leave
// it). Polls, because the box appears only once exec() runs.
inline void AnswerNextBox(std::function<QAbstractButton*(QMessageBox&)> answer, int interval_ms = 10)
{
    auto* timer{new QTimer()};
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        if (QAbstractButton* b{answer(*box)}) b->click();
    });
    timer->start(interval_ms);
}

// Turns the event loop until done() holds, for at most timeout_ms; false
// when it never did.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace guitest

#endif // VELTRIX_TEST_QT_GUITEST_H
