#include <qt/utilitydialog.h>

#include <qt/guiutil.h>

#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

#include <cassert>

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags f) : QWidget{parent, f}
{
    auto* layout{new QVBoxLayout};
    layout->addWidget(new QLabel(tr("%1 is shutting down…").arg("Veltrix") + "<br /><br />" +
                                 tr("Do not shut down the computer until this window disappears.")));
    setLayout(layout);
    GUIUtil::handleCloseWindowShortcut(this);
}

QWidget* ShutdownWindow::showShutdownWindow(QMainWindow* window)
{
    assert(window != nullptr && "window != nullptr");
    auto* shutdown_window{new ShutdownWindow};
    shutdown_window->setWindowTitle(window->windowTitle());
    // Until it is laid out a widget reports Qt's default size, not its own.
    shutdown_window->adjustSize();
    const QPoint global{window->mapToGlobal(window->rect().center())};
    shutdown_window->move(global.x() - shutdown_window->width() / 2, global.y() - shutdown_window->height() / 2);
    shutdown_window->show();
    return shutdown_window;
}

void ShutdownWindow::closeEvent(QCloseEvent* event) { event->ignore(); }
