// The help and about dialog in its two faces, and how it closes.
#include "guitest.h"

#include <clientversion.h>
#include <common/args.h>
#include <init.h>
#include <qt/utilitydialog.h>
#include <qt/veltrix.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QResource>
#include <QScrollArea>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextTable>
#include <QTranslator>

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the help dialog in both forms and checks it from outside, through child widgets found by
// object name and through key presses and clicks. The application object has to exist before a
// dialog, and the options have to be registered before the help text is read from g_args. The
// option test works out the expected rows and the joined help text from the plain help and
// compares them with the table in the document.
template <typename T>
T* Child(QWidget& w, const char* name)
{
    T* child{w.findChild<T*>(name)};
    // ASSERT_NE cannot stand in a function that returns a value, so a missing child is recorded as
    // a failure and the null pointer still goes to the caller.
    EXPECT_NE(child, nullptr) << name;
    return child;
}

TEST(HelpMessageDialogTests, AboutShowsVersionAndLinkedLicence)
{
    guitest::App();
    InitGuiResources();
    // A catalogue line that puts a second address on the licence's last line.
    ASSERT_TRUE(QResource::registerResource(VELTRIX_QT_TEST_CATALOGUE));
    QTranslator catalogue;
    ASSERT_TRUE(catalogue.load("de", ":/translations/"));
    // Installed before the dialog is built, because the label's text is read right after
    // construction and has to hold the catalogue's line by then.
    QApplication::installTranslator(&catalogue);

    HelpMessageDialog dialog{nullptr, /*about=*/true};
    EXPECT_EQ(dialog.windowTitle(), "About Veltrix");
    const QString text{Child<QLabel>(dialog, "aboutMessage")->text()};
    EXPECT_TRUE(text.startsWith(QString::fromStdString("Veltrix version " + FormatFullVersion() + "<br><br>")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("<a href=\"https://veltrix.org/\">https://veltrix.org/</a>")) << text.toStdString();
    EXPECT_TRUE(text.contains("siehe <a href=\"https://opensource.org/licenses/MIT\">https://opensource.org/licenses/MIT</a>"
                              " oder <a href=\"https://example.org/mit\">https://example.org/mit</a>."))
        << text.toStdString();
    EXPECT_FALSE(text.contains("\n"));
    EXPECT_EQ(Child<QLabel>(dialog, "aboutMessage")->textFormat(), Qt::RichText);
    dialog.show();
    // isVisible is false for any child of a hidden window, so the dialog is shown first; otherwise
    // this check would prove nothing and the next would fail.
    EXPECT_FALSE(Child<QTextEdit>(dialog, "helpMessage")->isVisible());
    EXPECT_TRUE(Child<QLabel>(dialog, "aboutLogo")->isVisible());
    QApplication::removeTranslator(&catalogue);
    guitest::SaveScreenshot(dialog, "about_dialog");
}

TEST(HelpMessageDialogTests, OptionsShowOneRowPerOption)
{
    guitest::App();
    InitGuiResources();
    SetupServerArgs(g_args, /*can_listen_ipc=*/false);
    SetupUIArgs(g_args);
    const std::string help{g_args.GetHelpMessage()};

    HelpMessageDialog dialog{nullptr, /*about=*/false};
    EXPECT_EQ(dialog.windowTitle(), "Command-line options");
    QTextEdit* view{Child<QTextEdit>(dialog, "helpMessage")};
    EXPECT_EQ(view->textCursor().position(), 0);
    const QString plain{view->toPlainText()};
    EXPECT_TRUE(plain.startsWith(QString::fromStdString("Veltrix version " + FormatFullVersion() + "\n"
                                                        "The Veltrix Qt application provides")));
    EXPECT_TRUE(plain.contains("Usage: veltrix-qt [options] [URI]"));

    // The table cells: one filled row per option line of the help text.
    int option_lines{0};
    for (const QString& line : QString::fromStdString(help).split("\n")) option_lines += line.startsWith("  -");
    int rows{0};
    QString min_help;
    QString wrapped_option, wrapped_help;
    bool ui_title_bold{false};
    for (QTextBlock block{view->document()->begin()}; block.isValid(); block = block.next()) {
        QTextCursor at{block};
        if (QTextTable* table{at.currentTable()}) {
            const QTextTableCell cell{table->cellAt(at)};
            // A cell's text is a block of its own, so the walk meets both columns. Only a filled
            // first column counts, which makes one count per option row and leaves out empty rows.
            if (cell.column() != 0 || block.text().isEmpty()) continue;
            ++rows;
            const QString second{table->cellAt(cell.row(), 1).firstCursorPosition().block().text()};
            if (block.text() == "-min") min_help = second;
            if (block.text().startsWith("-assumevalid=")) {
                wrapped_option = block.text();
                wrapped_help = second;
            }
        } else if (block.text() == "UI Options:") {
            ui_title_bold = block.begin().fragment().charFormat().fontWeight() == QFont::Bold;
        }
    }
    EXPECT_EQ(rows, option_lines);
    EXPECT_TRUE(ui_title_bold);
    EXPECT_EQ(min_help, "Start minimized ");
    // -uiplatform is a debug option: absent from the plain help.
    EXPECT_FALSE(plain.contains("-uiplatform"));
    // A help text that wraps in the plain help is one joined paragraph here.
    const size_t at{help.find("  -assumevalid=")};
    ASSERT_NE(at, std::string::npos);
    // If the option were the last one in the help, next would be npos; next - at is then still a
    // huge count, which substr cuts at the end of the string.
    const size_t next{help.find("\n  -", at + 1)};
    std::string expected;
    std::string rest{help.substr(at, next - at)};
    size_t pos{rest.find('\n')};
    int wrapped_lines{0};
    while (pos != std::string::npos) {
        const size_t end{rest.find('\n', pos + 1)};
        // Takes the text between two newlines; the indent goes in the next step. Help lines "
        // Load" and "   blocks" after the option line give "Load blocks ", with the trailing space
        // that the dialog leaves too.
        std::string line{rest.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1)};
        // For a line of nothing but spaces find_first_not_of gives npos, so erase empties it and
        // the line is skipped.
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty()) {
            expected += line + " ";
            ++wrapped_lines;
        }
        pos = end;
    }
    // With a single help line there would be nothing to join, and the comparison below would not
    // test it.
    EXPECT_GT(wrapped_lines, 1);
    EXPECT_EQ(wrapped_help.toStdString(), expected);

    dialog.show();
    EXPECT_FALSE(Child<QLabel>(dialog, "aboutLogo")->isVisible());
    EXPECT_FALSE(Child<QScrollArea>(dialog, "scrollArea")->isVisible());
    guitest::SaveScreenshot(dialog, "command_line_options_dialog");

    // Only -help-debug lists it, beside the node's own debug options.
    g_args.ForceSetArg("-help-debug", "1");
    // A second dialog, because the first took its text before the option was set.
    HelpMessageDialog debug_dialog{nullptr, /*about=*/false};
    const QString debug_text{Child<QTextEdit>(debug_dialog, "helpMessage")->toPlainText()};
    EXPECT_TRUE(debug_text.contains("-uiplatform")) << debug_text.size();
    EXPECT_FALSE(plain.contains("-ipcbind"));
}

TEST(HelpMessageDialogTests, EscapeRejectsOkAndCtrlWClose)
{
    QApplication& app{guitest::App()};
    InitGuiResources();
    {
        HelpMessageDialog dialog{nullptr, true};
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    {
        HelpMessageDialog dialog{nullptr, true};
        dialog.show();
        QPushButton* ok{Child<QDialogButtonBox>(dialog, "okButton")->button(QDialogButtonBox::Ok)};
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        HelpMessageDialog dialog{nullptr, true};
        dialog.show();
        // Qt matches a window shortcut against the active window, so the dialog is made active
        // before the key press.
        QApplication::setActiveWindow(&dialog);
        QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(dialog.isVisible());
    }
    (void)app;
}

} // namespace
