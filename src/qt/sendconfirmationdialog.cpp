#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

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

void SendConfirmationDialog::showEvent(QShowEvent* event)
{
    // QMessageBox sizes itself to its whole text here, however long.
    QMessageBox::showEvent(event);
    // The details button sizes the box anew when it opens or closes them.
    for (QAbstractButton* b : buttons()) {
        if (buttonRole(b) == QMessageBox::ActionRole) {
            connect(b, &QAbstractButton::clicked, this, &SendConfirmationDialog::refit, Qt::UniqueConnection);
        }
    }
    fitToScreen(/*showing=*/true);
}

bool SendConfirmationDialog::event(QEvent* event)
{
    const bool result{QMessageBox::event(event)};
    // QMessageBox sizes itself anew on every layout request.
    if (event->type() == QEvent::LayoutRequest) refit();
    return result;
}

void SendConfirmationDialog::changeEvent(QEvent* event)
{
    QMessageBox::changeEvent(event);
    // A new style lays the box out anew, with the text outside the scroll area.
    if (event->type() == QEvent::StyleChange) refit();
}

void SendConfirmationDialog::refit()
{
    if (isVisible()) fitToScreen(/*showing=*/false);
}

void SendConfirmationDialog::fitToScreen(bool showing)
{
    auto* grid{qobject_cast<QGridLayout*>(layout())};
    auto* label{findChild<QLabel*>("qt_msgbox_label")};
    if (!grid || !label || !screen()) return;
    if (m_texts && !m_texts->isAncestorOf(label)) {
        delete m_texts;
        m_texts = nullptr;
    }
    grid->activate();
    const QRect avail{screen()->availableGeometry()};
    QSize frame{frameGeometry().size() - size()};
    // Until the window manager has framed the window its frame is unknown:
    // allow for one as QDialog does when it places a box.
    if (frame.isEmpty() && !(windowFlags() & Qt::FramelessWindowHint)) frame = frame.expandedTo(QSize{10, 40});
    const QSize room{avail.size() - frame};
    if (!m_texts) {
        auto* info{findChild<QLabel*>("qt_msgbox_informativelabel")};
        // A word longer than the line is cut off at the box's edge.
        const auto cut{[](QLabel* l) { return l && !l->isHidden() && l->minimumSizeHint().width() > l->width(); }};
        if (!cut(label) && !cut(info) && width() <= room.width() && height() <= room.height()) return;
        m_text_wraps = label->wordWrap();
        m_texts = new QScrollArea{this};
        m_texts->setObjectName("qt_msgbox_texts");
        m_texts->setFrameShape(QFrame::NoFrame);
        m_texts->setWidgetResizable(true);
        auto* inner{new QWidget{m_texts}};
        auto* column{new QVBoxLayout{inner}};
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(grid->verticalSpacing());
        const int text_width{label->width() - std::max(0, width() - room.width())};
        delete grid->replaceWidget(label, m_texts);
        column->addWidget(label);
        if (info && !info->isHidden()) {
            grid->removeWidget(info);
            column->addWidget(info);
        }
        column->addStretch();
        m_texts->setWidget(inner);
        m_texts->setFixedWidth(text_width);
        m_texts->show();
        grid->activate();
    }
    // QMessageBox's own sizing turns the wrapping off and on again, and makes
    // the informative text as wide as it would like to be; here the texts
    // wrap at the area's width.
    label->setWordWrap(m_text_wraps);
    for (QLabel* l : m_texts->widget()->findChildren<QLabel*>()) {
        QSizePolicy policy{QSizePolicy::Preferred, QSizePolicy::Preferred};
        policy.setHeightForWidth(l->wordWrap());
        l->setSizePolicy(policy);
    }
    // The texts' full height, with room for a horizontal scroll bar when a
    // word is wider than the area.
    QWidget* inner{m_texts->widget()};
    const int inner_width{std::max(m_texts->width(), inner->minimumSizeHint().width())};
    int full{inner->hasHeightForWidth() ? inner->heightForWidth(inner_width) : inner->sizeHint().height()};
    if (inner_width > m_texts->width()) full += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_texts);
    const auto box_height{[&] {
        return grid->hasHeightForWidth() ? grid->totalHeightForWidth(width()) : grid->totalMinimumSize().height();
    }};
    const int rest{box_height() - m_texts->minimumHeight()};
    const int least{3 * fontMetrics().lineSpacing()};
    const int area_height{std::max(least, std::min(full, room.height() - rest))};
    if (area_height != m_texts->minimumHeight() || area_height != m_texts->maximumHeight()) {
        m_texts->setFixedHeight(area_height);
        grid->invalidate();
    }
    setFixedSize(std::min(width(), room.width()), box_height());
    if (showing && !testAttribute(Qt::WA_Moved)) adjustPosition(parentWidget());
    // The whole frame on the screen, its top left corner first.
    const QRect outer{frameGeometry()};
    const auto into{[](int start, int length, int lo, int hi) {
        return std::max(lo, std::min(start, hi - length + 1));
    }};
    const QPoint shift{into(outer.left(), outer.width(), avail.left(), avail.right()) - outer.left(),
                       into(outer.top(), outer.height(), avail.top(), avail.bottom()) - outer.top()};
    if (!shift.isNull()) move(pos() + shift);
}
