// Desktop notifications of the main window: balloon messages of the tray
// icon where the tray shows messages; otherwise a critical notification
// opens a modal box with OK and the others are shown nowhere. GUI thread
// only.
#ifndef VELTRIX_QT_NOTIFICATOR_H
#define VELTRIX_QT_NOTIFICATOR_H

#include <QIcon>
#include <QObject>
#include <QString>

#include <optional>

class QSystemTrayIcon;
class QWidget;

class Notificator : public QObject
{
    Q_OBJECT

public:
    Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent);

    enum Class {
        Information,
        Warning,
        Critical,
    };

    // The last notification asked for, shown or not, for tests.
    struct Shown {
        Class cls;
        QString title;
        QString text;
    };
    const std::optional<Shown>& lastNotification() const { return m_last; }

public Q_SLOTS:
    void notify(Class cls, const QString& title, const QString& text, const QIcon& icon = QIcon(),
                int millisTimeout = 10000);

private:
    enum Mode {
        None = 0,
        QSystemTray = 2,
    };
    void notifySystray(Class cls, const QString& title, const QString& text, int millisTimeout);

    QWidget* parent;
    QString programName;
    Mode mode{None};
    QSystemTrayIcon* trayIcon;
    std::optional<Shown> m_last;
};

#endif // VELTRIX_QT_NOTIFICATOR_H
