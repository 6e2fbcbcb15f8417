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
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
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

// Saves a picture as screenshots/<name>.png below the build tree, whole or
// not at all (QSaveFile writes a temporary file beside it, then renames it):
// copies of a case that run at once save under the same name. A bare
// single-colour picture is a widget that drew nothing.
inline void SavePicture(const QPixmap& shot, const QString& name)
{
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    const QImage image{shot.toImage().convertToFormat(QImage::Format_RGB32)};
    const QRgb first{image.pixel(0, 0)};
    bool one_colour{true};
    for (int y{0}; y < image.height() && one_colour; ++y) {
        const auto* line{reinterpret_cast<const QRgb*>(image.constScanLine(y))};
        for (int x{0}; x < image.width(); ++x) {
            if (line[x] != first) {
                one_colour = false;
                break;
            }
        }
    }
    EXPECT_FALSE(one_colour) << name.toStdString() << ": a bare background";
    const QDir dir{VELTRIX_QT_SCREENSHOT_DIR};
    const QString path{dir.filePath(name + ".png")};
    ASSERT_TRUE(dir.mkpath(QFileInfo{path}.path()));
    QSaveFile file{path};
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    ASSERT_TRUE(shot.save(&file, "PNG")) << name.toStdString();
    EXPECT_TRUE(file.commit()) << name.toStdString();
}

// Saves w as screenshots/<name>.png below the build tree.
inline void SaveScreenshot(QWidget& w, const QString& name)
{
    // Pending layout requests first, so that the picture shows the final layout.
    QApplication::processEvents();
    SavePicture(w.grab(), name);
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
