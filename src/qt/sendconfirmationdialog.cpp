#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text,
                                               const QString& informative_text, const QString& detailed_text,
                                               int sec_delay, bool enable_send, bool always_show_unsigned,
                                               QWidget* parent)
    : QMessageBox(parent), secDelay{sec_delay}, confirmButtonText{tr("Send")},
      m_psbt_button_text{tr("Create Unsigned")}, m_enable_send{enable_send}
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    StandardButtons buttons{QMessageBox::Yes | QMessageBox::Cancel};
    if (!enable_send || always_show_unsigned) buttons |= QMessageBox::Save;
    setStandardButtons(buttons);
    setDefaultButton(QMessageBox::Cancel);
    yesButton = button(QMessageBox::Yes);
    if (confirmButtonText.isEmpty()) confirmButtonText = yesButton->text();
    m_psbt_button = button(QMessageBox::Save);
    updateButtons();
    connect(&countDownTimer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

SendConfirmationDialog::~SendConfirmationDialog() = default;

int SendConfirmationDialog::exec()
{
    setAttribute(Qt::WA_DeleteOnClose);
    updateButtons();
    countDownTimer.start(1000);
    // The box no longer exists once the modal run ends.
    return QMessageBox::exec();
}

void SendConfirmationDialog::countDown()
{
    --secDelay;
    updateButtons();
    if (secDelay <= 0) countDownTimer.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (secDelay > 0) {
        yesButton->setEnabled(false);
        yesButton->setText(m_enable_send ? confirmButtonText + " (" + QString::number(secDelay) + ")"
                                         : confirmButtonText);
        if (m_psbt_button) {
            m_psbt_button->setEnabled(false);
            m_psbt_button->setText(m_psbt_button_text + " (" + QString::number(secDelay) + ")");
        }
    } else {
        yesButton->setEnabled(m_enable_send);
        yesButton->setText(confirmButtonText);
        if (m_psbt_button) {
            m_psbt_button->setEnabled(true);
            m_psbt_button->setText(m_psbt_button_text);
        }
    }
}
