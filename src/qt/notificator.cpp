#include <qt/notificator.h>

#include <QMessageBox>

Notificator::Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent)
    : QObject(parent), parent{parent}, programName{programName}, trayIcon{trayIcon}
{
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon&, int)
{
    m_last = Shown{cls, title, text};
    if (cls == Critical) QMessageBox::critical(parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
