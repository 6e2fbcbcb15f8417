// The question box shown right before money leaves the wallet. Its
// confirming buttons stay disabled for a short countdown that shows on them;
// it may also offer a button that creates an unsigned transaction instead.
// Texts too long for the screen (a long label or message) scroll inside the
// box, so that the box and its buttons stay on the screen it is shown on.
#ifndef VELTRIX_QT_SENDCONFIRMATIONDIALOG_H
#define VELTRIX_QT_SENDCONFIRMATIONDIALOG_H

#include <QMessageBox>
#include <QString>
#include <QTimer>

class QAbstractButton;
class QEvent;
class QScrollArea;
class QShowEvent;
class QWidget;

// Seconds the confirming buttons stay disabled.
static constexpr int SEND_CONFIRM_DELAY{3};

class SendConfirmationDialog : public QMessageBox
{
    Q_OBJECT

public:
    // The Save button stands for "Create Unsigned"; it is offered when
    // sending is disabled or always_show_unsigned is set.
    SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text = "",
                           const QString& detailed_text = "", int sec_delay = SEND_CONFIRM_DELAY,
                           bool enable_send = true, bool always_show_unsigned = true, QWidget* parent = nullptr);
    ~SendConfirmationDialog() override;

    // Starts the countdown and runs the box: Yes to send, Save to create an
    // unsigned transaction, Cancel otherwise. The box deletes itself on
    // close, so it must be made with new and is gone when this returns.
    int exec() override;

public Q_SLOTS:
    void countDown();
    void updateButtons();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void refit();

private:
    // Keeps the box inside the available area of its screen: texts that do
    // not fit (too tall, or a word wider than the box) move into a scroll
    // area that takes the height the buttons leave.
    void fitToScreen(bool showing);

    // Holds the text and the informative text once they do not fit; null
    // while they do.
    QScrollArea* m_texts{nullptr};
    bool m_text_wraps{false};
    QAbstractButton* yesButton;
    QAbstractButton* m_psbt_button{nullptr};
    QTimer countDownTimer;
    int secDelay;
    QString confirmButtonText;
    QString m_psbt_button_text;
    bool m_enable_send;
};

#endif // VELTRIX_QT_SENDCONFIRMATIONDIALOG_H
