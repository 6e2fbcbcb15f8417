/*
 * Picks the outlet for notifications once, in the constructor, and sends each notify call there
 * after recording it, so lastNotification is already set while a modal box is open.
 */
#include <qt/notificator.h>

#include <QMessageBox>
#include <QSystemTrayIcon>

Notificator::Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent)
    : QObject(parent), parent{parent}, programName{programName}, trayIcon{trayIcon}
{
    if (trayIcon && QSystemTrayIcon::supportsMessages()) mode = QSystemTray;
}

void Notificator::notifySystray(Class cls, const QString& title, const QString& text, int millisTimeout)
{
    QSystemTrayIcon::MessageIcon sicon{QSystemTrayIcon::NoIcon};
    switch (cls) {
    case Information: sicon = QSystemTrayIcon::Information; break;
    case Warning: sicon = QSystemTrayIcon::Warning; break;
    case Critical: sicon = QSystemTrayIcon::Critical; break;
    }
    // Reached only in mode QSystemTray, which the constructor sets only for a non-null trayIcon,
    // so the pointer needs no check here.
    trayIcon->showMessage(title, text, sicon, millisTimeout);
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon&, int millisTimeout)
{
    m_last = Shown{cls, title, text};
    switch (mode) {
    case QSystemTray: notifySystray(cls, title, text, millisTimeout); break;
    case None:
        if (cls == Critical) QMessageBox::critical(parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
        break;
    }
}
