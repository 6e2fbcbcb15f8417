/*
 * Fills one shared form in two ways and builds the window shown during shutdown. The about variant
 * sets the licence as rich text; the options variant writes the usage text and tables into a text
 * document, sorting the lines of the help message by their indentation. Each variant hides the
 * widgets of the other. The shutdown window refuses close events, so its caller has to delete it.
 */
#include <qt/utilitydialog.h>

#include <qt/guiutil.h>
#include <qt/ui_helpmessagedialog.h>

#include <clientversion.h>
#include <common/args.h>

#include <QCloseEvent>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextTable>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

#include <cassert>

HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about)
    : QDialog{parent, Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint},
      ui{new Ui::HelpMessageDialog}
{
    ui->setupUi(this);
    const QString version{QString{"Veltrix"} + " " + tr("version") + " " + QString::fromStdString(FormatFullVersion())};

    if (about) {
        setWindowTitle(tr("About %1").arg("Veltrix"));
        QString licence{QString::fromStdString(LicenseInfo())};
        // Lazy: each address in angle brackets is one match.
        const QRegularExpression uri{"<(.*)>", QRegularExpression::InvertedGreedinessOption};
        // Links come before line breaks: the other way round, the pattern would also match the
        // inserted break tags and turn them into links.
        licence.replace(uri, "<a href=\"\\1\">\\1</a>");
        licence.replace("\n", "<br>");
        ui->aboutMessage->setTextFormat(Qt::RichText);
        ui->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        ui->aboutMessage->setText(version + "<br><br>" + licence);
        ui->aboutMessage->setWordWrap(true);
        ui->helpMessage->setVisible(false);
    } else {
        setWindowTitle(tr("Command-line options"));
        const QString header{
            "The Veltrix Qt application provides a graphical interface for interacting with Veltrix.\n\n"
            "It combines the core functionalities of veltrixd with a user-friendly interface for wallet management, "
            "transaction history, and network statistics.\n\n"
            "It is suitable for users who prefer a graphical over a command-line interface.\n\n"
            "You can optionally specify a payment [URI], in e.g. the BIP21 URI format.\n\n"
            "Usage: veltrix-qt [options] [URI]\n\n"};
        QTextCursor cursor{ui->helpMessage->document()};
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(header);
        cursor.insertBlock();

        const QString options{QString::fromStdString(g_args.GetHelpMessage())};
        QTextTableFormat table_format;
        table_format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        table_format.setCellPadding(2);
        table_format.setColumnWidthConstraints({QTextLength(QTextLength::PercentageLength, 35),
                                                QTextLength(QTextLength::PercentageLength, 65)});
        QTextCharFormat title_format;
        title_format.setFontWeight(QFont::Bold);
        for (const QString& line : options.split("\n")) {
            // An option line, such as "  -min". A row is appended, then the cursor goes back to
            // the option cell, down into the new row, and on to the description cell once the name
            // is written. currentTable() is null until a group title has inserted a table, so a
            // title must come first.
            if (line.startsWith("  -")) {
                cursor.currentTable()->appendRows(1);
                cursor.movePosition(QTextCursor::PreviousCell);
                cursor.movePosition(QTextCursor::NextRow);
                cursor.insertText(line.trimmed());
                cursor.movePosition(QTextCursor::NextCell);
            } else if (line.startsWith("   ")) {
                // A wrapped description continues in the same cell; the added space keeps the
                // words of adjoining lines apart.
                cursor.insertText(line.trimmed() + " ");
            } else if (!line.isEmpty()) {
                // A group title. The extra row gives the cursor a line below the last description
                // to move down to; the options that follow get a table of their own.
                if (cursor.currentTable()) cursor.currentTable()->appendRows(1);
                cursor.movePosition(QTextCursor::Down);
                cursor.insertText(line.trimmed(), title_format);
                cursor.insertTable(1, 2, table_format);
            }
        }
        // Moves the widget's own cursor, which is separate from the local one, so the text is
        // shown from its top.
        ui->helpMessage->moveCursor(QTextCursor::Start);
        ui->scrollArea->setVisible(false);
        ui->aboutLogo->setVisible(false);
    }
    GUIUtil::handleCloseWindowShortcut(this);
}

HelpMessageDialog::~HelpMessageDialog() { delete ui; }

void HelpMessageDialog::showOrPrint() { exec(); }

// Connected by its name: setupUi links it to the accepted signal of the child called okButton, so
// renaming either one breaks the button without a compile error.
void HelpMessageDialog::on_okButton_accepted() { close(); }

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags f) : QWidget{parent, f}
{
    auto* layout{new QVBoxLayout};
    layout->addWidget(new QLabel(tr("%1 is shutting down…").arg("Veltrix") + "<br /><br />" +
                                 tr("Do not shut down the computer until this window disappears.")));
    setLayout(layout);
    GUIUtil::handleCloseWindowShortcut(this);
}

QWidget* ShutdownWindow::showShutdownWindow(QMainWindow* window)
{
    assert(window != nullptr && "window != nullptr");
    // No parent, so hiding or deleting the main window leaves this one alone.
    auto* shutdown_window{new ShutdownWindow};
    shutdown_window->setWindowTitle(window->windowTitle());
    // Until it is laid out a widget reports Qt's default size, not its own.
    shutdown_window->adjustSize();
    // With the centre at (500, 400) and a size of 300 by 100, the top left corner goes to (350,
    // 350).
    const QPoint global{window->mapToGlobal(window->rect().center())};
    shutdown_window->move(global.x() - shutdown_window->width() / 2, global.y() - shutdown_window->height() / 2);
    shutdown_window->show();
    return shutdown_window;
}

// An ignored close event leaves the window open; deleting the object still removes it.
void ShutdownWindow::closeEvent(QCloseEvent* event) { event->ignore(); }
