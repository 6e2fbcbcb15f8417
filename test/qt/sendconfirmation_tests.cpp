// The confirmation box before money leaves the wallet: the countdown on its
// buttons, which buttons it offers, what it returns, and that a box deleted
// on close is never touched afterwards (this binary also runs under
// AddressSanitizer).
#include "guitest.h"

#include <lib/tempdir.h>
#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// "text e" / "text d" for the Yes and Save buttons; "-" for an absent one.
std::string State(QMessageBox& box)
{
    const auto one{[](QAbstractButton* b) {
        return b ? b->text().toStdString() + (b->isEnabled() ? " e" : " d") : std::string{"-"};
    }};
    return one(box.button(QMessageBox::Yes)) + " | " + one(box.button(QMessageBox::Save));
}

TEST(SendConfirmationTests, CountdownOnTheButtons)
{
    guitest::App();
    struct Case {
        const char* what;
        int delay;
        bool send;
        bool unsigned_always;
        std::vector<std::string> states; // at construction, then after each countDown
    };
    const Case cases[]{
        {"send and unsigned", 3, true, true,
         {"Send (3) d | Create Unsigned (3) d", "Send (2) d | Create Unsigned (2) d",
          "Send (1) d | Create Unsigned (1) d", "Send e | Create Unsigned e", "Send e | Create Unsigned e"}},
        {"send only", 3, true, false, {"Send (3) d | -", "Send (2) d | -", "Send (1) d | -", "Send e | -"}},
        // Without sending, Yes never counts and never enables; Save is offered anyway.
        {"sending disabled", 3, false, false,
         {"Send d | Create Unsigned (3) d", "Send d | Create Unsigned (2) d", "Send d | Create Unsigned (1) d",
          "Send d | Create Unsigned e", "Send d | Create Unsigned e"}},
        {"no delay", 0, true, true, {"Send e | Create Unsigned e", "Send e | Create Unsigned e"}},
        {"negative delay", -2, false, true, {"Send d | Create Unsigned e"}},
    };
    for (const Case& c : cases) {
        SendConfirmationDialog box{"Confirm send coins", "Pay?", "", "", c.delay, c.send, c.unsigned_always};
        EXPECT_EQ(box.windowTitle(), "Confirm send coins");
        EXPECT_EQ(box.text(), "Pay?");
        EXPECT_EQ(box.icon(), QMessageBox::Question);
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Cancel));
        for (size_t i{0}; i < c.states.size(); ++i) {
            if (i > 0) box.countDown();
            EXPECT_EQ(State(box), c.states[i]) << c.what << " step " << i;
        }
    }
}

// Runs a heap box; act gets the open box. Returns exec's result and checks
// that the box deleted itself.
int RunBox(int delay, bool send, bool unsigned_always, std::function<void(SendConfirmationDialog&)> act)
{
    auto* box{new SendConfirmationDialog{"Confirm fee bump", "More?", "", "", delay, send, unsigned_always}};
    QPointer<SendConfirmationDialog> alive{box};
    guitest::AnswerNextBox([&](QMessageBox& open) -> QAbstractButton* {
        EXPECT_EQ(&open, box);
        act(*box);
        return nullptr;
    });
    const int result{box->exec()};
    QApplication::processEvents();
    EXPECT_TRUE(alive.isNull());
    return result;
}

TEST(SendConfirmationTests, ResultsOfTheModalRun)
{
    guitest::App();
    // exec starts the countdown: the first second shows on the buttons.
    EXPECT_EQ(RunBox(3, true, true,
                     [](SendConfirmationDialog& box) {
                         EXPECT_EQ(State(box), "Send (3) d | Create Unsigned (3) d");
                         QTest::keyClick(&box, Qt::Key_Return);
                     }),
              QMessageBox::Cancel);
    // Enter after the countdown, without moving the focus, still cancels.
    EXPECT_EQ(RunBox(1, true, true,
                     [](SendConfirmationDialog& box) {
                         box.countDown();
                         EXPECT_EQ(State(box), "Send e | Create Unsigned e");
                         QTest::keyClick(&box, Qt::Key_Return);
                     }),
              QMessageBox::Cancel);
    // Closing during the countdown, by the window or by Escape.
    EXPECT_EQ(RunBox(3, true, true, [](SendConfirmationDialog& box) { box.close(); }), 0x400000);
    EXPECT_EQ(RunBox(3, true, false, [](SendConfirmationDialog& box) { QTest::keyClick(&box, Qt::Key_Escape); }),
              0x400000);
    // The confirming buttons once enabled.
    EXPECT_EQ(RunBox(0, true, true, [](SendConfirmationDialog& box) { box.button(QMessageBox::Yes)->click(); }),
              0x4000);
    EXPECT_EQ(RunBox(1, false, false,
                     [](SendConfirmationDialog& box) {
                         box.countDown();
                         box.button(QMessageBox::Save)->click();
                     }),
              0x800);
}

// The send page's question for one recipient, shaped as the page builds it.
QString Question(const QString& label)
{
    return "Do you want to create this transaction?<br /><span style='font-size:10pt;'>Please, review your "
           "transaction.</span><br /><br />1.50000000 VTR to '" +
           label +
           "' (bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080)<hr /><b>Total Amount</b>: <b>1.50010000 VTR</b>";
}

// A 5000-character label (words, or one run without a break), or a long
// informative message, on a 1280 x 800 screen: the box stays inside the
// screen's available area with Send and Cancel on it, clickable, and the
// whole text can be scrolled to. A short question keeps the plain box.
TEST(SendConfirmationTests, LongTextsKeepTheBoxAndItsButtonsOnTheScreen)
{
    // This case's own process: the screen is chosen before the application.
    const testlib::TempDir dir;
    const std::string config{dir.text() + "/screen.json"};
    std::ofstream{config} << R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                             R"( "logicalDpi": 96, "logicalBpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    guitest::App();
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 800));

    QString words;
    while (words.size() < 5000) words += "label ";
    words.truncate(5000);
    const QString run(5000, 'x');
    QString message;
    while (message.size() < 5000) message += "a long message ";
    struct Case {
        const char* what;
        QString text;
        QString informative;
        QString detailed;
        bool scrolls;
        QMessageBox::StandardButton press;
    };
    const Case cases[]{
        {"short", Question("Bob"), "", "", false, QMessageBox::Yes},
        {"label of words", Question(words), "", "", true, QMessageBox::Yes},
        {"label without a break", Question(run), "", "", true, QMessageBox::Cancel},
        {"long message with details", Question("Bob"), message, "1.5 VTR to " + words, true, QMessageBox::Yes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* box{new SendConfirmationDialog{"Confirm send coins", c.text, c.informative, c.detailed, 1, true, false}};
        QPointer<SendConfirmationDialog> alive{box};
        // Everything a user needs of the open box lies on the screen.
        const auto on_screen{[&](SendConfirmationDialog& open) {
            const QRect screen{open.screen()->availableGeometry()};
            EXPECT_TRUE(screen.contains(open.frameGeometry())) << open.frameGeometry().height();
            for (const auto which : {QMessageBox::Yes, QMessageBox::Cancel}) {
                QAbstractButton* b{open.button(which)};
                ASSERT_TRUE(b);
                const QRect rect{b->mapToGlobal(QPoint{0, 0}), b->size()};
                EXPECT_TRUE(screen.contains(rect)) << b->text().toStdString();
                EXPECT_TRUE(open.rect().contains(QRect{b->mapTo(&open, QPoint{0, 0}), b->size()}));
                EXPECT_EQ(QApplication::widgetAt(rect.center()), b) << b->text().toStdString();
            }
        }};
        guitest::AnswerNextBox([&](QMessageBox&) -> QAbstractButton* {
            on_screen(*box);
            auto* label{box->findChild<QLabel*>("qt_msgbox_label")};
            EXPECT_EQ(label->text(), c.text);
            // No word is cut off at the edge.
            EXPECT_GE(label->width(), label->minimumSizeHint().width());
            auto* area{box->findChild<QScrollArea*>()};
            EXPECT_EQ(area != nullptr, c.scrolls);
            if (area) {
                // The texts are laid out whole and their end scrolls into view.
                QWidget* texts{area->widget()};
                EXPECT_TRUE(texts->isAncestorOf(label));
                auto* info{box->findChild<QLabel*>("qt_msgbox_informativelabel")};
                EXPECT_EQ(info && texts->isAncestorOf(info), !c.informative.isEmpty());
                EXPECT_GE(texts->height(), texts->heightForWidth(texts->width()));
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
                QApplication::processEvents();
                const QPoint end{texts->mapTo(area->viewport(), QPoint{texts->width(), texts->height()})};
                EXPECT_LE(end.x(), area->viewport()->width());
                EXPECT_LE(end.y(), area->viewport()->height());
                area->verticalScrollBar()->setValue(0);
                area->horizontalScrollBar()->setValue(0);
            }
            const QString shot{QString{"send/confirm-long-%1"}.arg(c.what).replace(' ', '-')};
            guitest::SaveScreenshot(*box, shot);
            // A new style lays the box out anew; it still fits.
            box->setStyleSheet("QPushButton { padding: 4px; }");
            // The text is shown again, then the box is laid out with it.
            EXPECT_TRUE(guitest::WaitUntil([&] {
                area = box->findChild<QScrollArea*>();
                return label->isVisible() && (area != nullptr) == c.scrolls && (!area || area->isAncestorOf(label));
            }));
            QApplication::processEvents();
            on_screen(*box);
            if (!c.detailed.isEmpty()) {
                // Opening the details keeps the box on the screen too.
                for (QAbstractButton* b : box->buttons()) {
                    if (box->buttonRole(b) == QMessageBox::ActionRole) QTest::mouseClick(b, Qt::LeftButton);
                }
                QApplication::processEvents();
                on_screen(*box);
                guitest::SaveScreenshot(*box, shot + "-details");
            }
            box->countDown();
            // Cancel stays the default: Enter cancels a box that scrolls too.
            if (c.press == QMessageBox::Cancel) {
                QTest::keyClick(box, Qt::Key_Return);
            } else {
                QAbstractButton* b{box->button(c.press)};
                QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
            }
            return nullptr;
        });
        EXPECT_EQ(box->exec(), c.press);
        QApplication::processEvents();
        EXPECT_TRUE(alive.isNull());
    }
}

} // namespace
