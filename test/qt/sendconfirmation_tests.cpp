// The confirmation box before money leaves the wallet: the countdown on its
// buttons, which buttons it offers, what it returns, and that a box deleted
// on close is never touched afterwards (this binary also runs under
// AddressSanitizer).
#include "guitest.h"

#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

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

} // namespace
