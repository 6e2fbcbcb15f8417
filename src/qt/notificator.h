// Desktop notifications of the main window. For now every notifier works
// as on a desktop without a tray: a critical notification opens a modal box
// with OK, the others are shown nowhere. GUI thread only.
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
    QWidget* parent;
    QString programName;
    QSystemTrayIcon* trayIcon;
    std::optional<Shown> m_last;
};

#endif // VELTRIX_QT_NOTIFICATOR_H
