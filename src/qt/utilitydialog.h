// The windows of the shell's utilities. HelpMessageDialog shows either the
// version and licence (about) or the usage and option table (-help).
// ShutdownWindow stands on screen, unclosable, from the start of the orderly
// shutdown until its owner (the application object) deletes it. GUI thread
// only.
#ifndef VELTRIX_QT_UTILITYDIALOG_H
#define VELTRIX_QT_UTILITYDIALOG_H

#include <QDialog>
#include <QWidget>

class QMainWindow;

namespace Ui {
class HelpMessageDialog;
} // namespace Ui

class HelpMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit HelpMessageDialog(QWidget* parent, bool about);
    ~HelpMessageDialog() override;

    // Modal; returns when the dialog is closed.
    void showOrPrint();

private:
    Ui::HelpMessageDialog* ui;

private Q_SLOTS:
    void on_okButton_accepted();
};

class ShutdownWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ShutdownWindow(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::Widget);
    // A new window with window's title, centred on where window is (also
    // when it is hidden), shown. The caller owns it.
    static QWidget* showShutdownWindow(QMainWindow* window);

protected:
    void closeEvent(QCloseEvent* event) override;
};

#endif // VELTRIX_QT_UTILITYDIALOG_H
