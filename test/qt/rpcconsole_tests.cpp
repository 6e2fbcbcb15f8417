// The node window over a real regtest node: the console typed into with
// key events (replies, errors, history, the line in flight, secrets kept off
// the screen, the history, the settings and the log), the output area, and
// the information tab. Cases that need answers no real node gives (a
// failing stop, a reply held back, crafted peer statistics) use the fake
// node and say so.
#include "apprig.h"
#include "fakenode.h"

#include <interfaces/wallet.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <qt/veltrixgui.h>
#include <qt/walletmodel.h>
#include <util/time.h>
#include <net.h>
#include <netbase.h>
#include <protocol.h>
#include <chainparams.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QStringListModel>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::AppRig;

// A started node, its model and a node window attached to both.
class ConsoleRig : public AppRig
{
public:
    // The rig starts without a main window, so the node window under test is the one that answers
    // keys and holds focus. Extra arguments go straight to the node, as in the secrets test's
    // "-debug=all".
    explicit ConsoleRig(const std::vector<std::string>& extra = {}) : AppRig(extra, /*make_window=*/false)
    {
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor. A failed start is therefore recorded and the code below
        // still runs.
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        console = std::make_unique<RPCConsole>(node(), app->getPlatformStyle(), nullptr);
        // appInitMain filled in the tip, so the window opens with the node's real height, time and
        // progress. This call has to follow the start of the node.
        console->setClientModel(client.get(), tip.block_height, tip.block_time, tip.verification_progress);
        console->resize(900, 520);
        console->show();
        console->setTabFocus(RPCConsole::TabTypes::CONSOLE);
    }

    ~ConsoleRig()
    {
        // Teardown runs from the users down to the node: the window lets go of the model, shutdown
        // is requested, the model stops, then window and model are destroyed. Both were built over
        // node(), so appShutdown comes last.
        console->setClientModel(nullptr);
        node().startShutdown();
        client->stop();
        console.reset();
        client.reset();
        node().appShutdown();
    }

    // Widgets are found by object name, which makes these names part of the contract between the
    // form and the tests. findChild returns null for a renamed widget, and the callers use the
    // pointer without checking it.
    QLineEdit* Input() const { return console->findChild<QLineEdit*>("lineEdit"); }
    QTextEdit* Output() const { return console->findChild<QTextEdit*>("messagesWidget"); }

    // Types the line with key events and presses Return; waits for the reply.
    void Type(const QString& line, bool wait = true)
    {
        QLineEdit* input{Input()};
        input->setFocus();
        // A line the console refused stays in the input, so leftovers are cleared before new keys
        // are sent; otherwise the two texts would run together.
        input->clear();
        QTest::keyClicks(input, line);
        QTest::keyClick(input, Qt::Key_Return);
        if (wait) {
            // qWaitFor keeps the event loop running, which lets a reply from another thread reach
            // the window. A sleep would block this thread and the row would not appear. After 30
            // seconds the failure names the line, and the test carries on.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !console->executingForTest(); }, 30000)) << line.toStdString();
        }
    }

    // The text of the last row of the output.
    QString LastRow() const { return Output()->toPlainText().trimmed(); }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<RPCConsole> console;
};

// Row text after the time column.
bool EndsWith(const QString& row, const QString& text) { return row.endsWith(text); }

TEST(RPCConsoleTests, RunsLinesAgainstTheNodeAndShowsTheirErrors)
{
    ConsoleRig rig;
    EXPECT_EQ(rig.console->windowTitle(), "Node window - [regtest]");
    rig.Type("getblockcount");
    // LastRow hands back the whole trimmed output, so the check looks at how it ends. The time
    // column stands before the reply and changes from run to run, which rules out comparing the
    // full text.
    EXPECT_TRUE(EndsWith(rig.LastRow(), "0")) << rig.LastRow().toStdString();
    // Nested syntax in one line: getblockhash(0) supplies the hash, verbosity 1 gives the block as
    // an object, [tx] picks its transaction list and [0] the first id. The regtest genesis block
    // is fixed, so the id can be written out. A space separates the arguments here, a comma in the
    // help text below.
    rig.Type("getblock(getblockhash(0) 1)[tx][0]");
    EXPECT_TRUE(EndsWith(rig.LastRow(), "655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189"))
        << rig.LastRow().toStdString();
    rig.Type("abc");
    EXPECT_TRUE(EndsWith(rig.LastRow(), "Method not found (code -32601)")) << rig.LastRow().toStdString();
    // getblockhash takes a number, so its argument is parsed as JSON and "abc" fails there. The
    // unknown method above gets as far as an RPC error object and shows its code instead.
    rig.Type("getblockhash abc");
    EXPECT_TRUE(EndsWith(rig.LastRow(), "Error: Error parsing JSON: abc")) << rig.LastRow().toStdString();
    rig.Type("getblockchaininfo");
    EXPECT_TRUE(rig.Output()->toPlainText().contains("\"chain\": \"regtest\""));
    // Markup in a reply stays text.
    rig.Type("echo <b>&amp;");
    EXPECT_TRUE(rig.Output()->toPlainText().contains("\"<b>&amp;\""));
    // The reply replaced its "Executing…" row.
    EXPECT_FALSE(rig.Output()->toPlainText().contains("Executing…"));
    guitest::SaveScreenshot(*rig.console, "node-window-console");

    // Empties the output so that the help text below is the one reply in it.
    rig.Output()->clear();
    rig.Type("help-console");
    const QString help{rig.Output()->toPlainText()};
    EXPECT_TRUE(help.contains("   example:    getblockhash 0\n               getblockhash,0\n"));
    EXPECT_TRUE(help.contains("Results without keys can be queried with an integer in brackets using the "
                              "parenthesized syntax.\n   example:    getblock(getblockhash(0),1)[tx][0]"));
}

TEST(RPCConsoleTests, TheHistoryHoldsFiftyDistinctLines)
{
    ConsoleRig rig;
    // Sends "echo 0" to "echo 50", 51 different lines. With room for fifty, the oldest drops out
    // and "echo 1" moves to the front.
    for (int i{0}; i < 51; ++i) rig.Type(QString("echo %1").arg(i));
    // Bound as a reference and read again after the next command, so it has to refer to the
    // console's own list; a copy would still end with "echo 50" below.
    const QStringList& history{rig.console->historyForTest()};
    ASSERT_EQ(history.size(), 50);
    EXPECT_EQ(history.front(), "echo 1");
    // A repeated line moves to the end instead of being added twice: the old "echo 10" is removed
    // and the new one appended, so the size stays at 50 and no other line is pushed out.
    rig.Type("echo 10");
    EXPECT_EQ(history.size(), 50);
    EXPECT_EQ(history.back(), "echo 10");
    EXPECT_EQ(history.count("echo 10"), 1);

    // Up from the end keeps the typed text; Down past the newest brings it back.
    QLineEdit* input{rig.Input()};
    QTest::keyClicks(input, "typed");
    // The order is now ..., "echo 49", "echo 50", "echo 10". Two steps up reach "echo 50"; the
    // first step down returns to "echo 10" and the second goes past the newest entry, back to the
    // unsent text.
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), "echo 10");
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), "echo 50");
    QTest::keyClick(input, Qt::Key_Down);
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_EQ(input->text(), "typed");
    // Sixty presses exceed the fifty entries, so browsing has to stop at the oldest line and
    // neither wrap around nor empty the input.
    for (int i{0}; i < 60; ++i) QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), "echo 1");
}

TEST(RPCConsoleTests, ReturnWaitsForTheLineInFlightButStopDoesNot)
{
    ConsoleRig rig;
    // No block is mined here, so this call stays in flight for its full 3000 ms. That leaves time
    // to press Return on another line while the console is busy.
    rig.Type("waitfornewblock 3000", /*wait=*/false);
    ASSERT_TRUE(rig.console->executingForTest());
    QLineEdit* input{rig.Input()};
    // Sent with keyClicks because Type would clear the input and press Return itself, while this
    // test looks at the text between those steps.
    QTest::keyClicks(input, "getblockcount");
    QTest::keyClick(input, Qt::Key_Return);
    // A Return during a running line is refused without losing the text. The same key press after
    // the wait is accepted, which shows as an emptied input.
    EXPECT_EQ(input->text(), "getblockcount");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.console->executingForTest(); }, 30000));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.console->executingForTest(); }, 30000));

    // A wait without a time-out still runs when stop comes: stop acts at once
    // on this thread, and the wait ends with the shutdown.
    rig.Type("waitfornewblock", /*wait=*/false);
    ASSERT_TRUE(rig.console->executingForTest());
    // The surrounding spaces show that the line is trimmed before it is recognised as stop.
    // shutdownRequested is read without any wait, so the request has to be made inside the key
    // press itself.
    rig.Type("  stop  ", /*wait=*/false);
    EXPECT_TRUE(rig.node().shutdownRequested());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.console->executingForTest(); }, 30000));
}

// Reads the whole file in one go. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path)
{
    std::ifstream file{path};
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

TEST(RPCConsoleTests, SecretsStayOffTheScreenTheHistoryTheSettingsAndTheLog)
{
    // Turns on every log category, so that whatever the node writes about these commands ends up
    // in the log searched below.
    ConsoleRig rig{{"-debug=all"}};
    const std::string wif{"cVpF924EspNh8KjYsfhgY96mmxvT6DgdWiTYMtMjuM74hJaU5psW"};
    const QString hex{"0200000000010000000000000000"};
    // The lines mix valid commands with broken ones, since a line that fails to parse must be
    // hidden too: one ends in a stray backslash, one lacks its closing bracket, and the last hides
    // a secret command inside a harmless one. "plain" is unloaded before "w" is created, which
    // leaves a single wallet for the commands that name none.
    const std::vector<QString> lines{
        "createwallet plain",
        "encryptwallet pw1secret",
        "unloadwallet plain",
        "createwallet w false false pw2secret",
        "walletpassphrasechange pw2secret pw3secret",
        "walletpassphrase \"correct horse\" 600",
        "walletpassphrase \"correct horse\" 600\\",
        "signrawtransactionwithkey " + hex + " [\"" + QString::fromStdString(wif) + "\"]",
        "signrawtransactionwithkey " + hex + " [\"" + QString::fromStdString(wif) + "\"",
        "getwalletinfo(walletpassphrase(pw3secret 60))",
    };
    for (const QString& line : lines) rig.Type(line);
    // The commands took effect: the wallet is encrypted with the changed
    // pass phrase and now unlocked.
    rig.Type("getwalletinfo");
    // A locked wallet reports 0 here and an unlocked one a Unix time, whose first digit is 1. The
    // last line of the list unlocked "w" for 60 seconds with pw3secret, so this also proves that
    // the pass phrase change went through.
    EXPECT_TRUE(rig.LastRow().contains("\"unlocked_until\": 1")) << rig.LastRow().toStdString();
    const QString output{rig.Output()->toPlainText()};
    // The unclosed array fails to parse, and the message stops after "JSON". For ordinary commands
    // the offending text follows, as in "Error parsing JSON: abc", and here that text would hold
    // the private key. The two alternatives accept the message in the middle of the output or as
    // its last line.
    EXPECT_TRUE(output.contains("Error: Error parsing JSON\n") || output.endsWith("Error: Error parsing JSON"));
    guitest::SaveScreenshot(*rig.console, "node-window-console-secrets");

    // QSettings may hold changes in memory for a while. The sync writes them out, so the file read
    // next includes the history saved by the commands above.
    QSettings().sync();
    const std::string settings{ReadFile(QSettings().fileName().toStdString())};
    const std::string log{rig.Log()};
    for (const std::string& secret : {std::string{"correct horse"}, std::string{"pw1secret"},
                                      std::string{"pw2secret"}, std::string{"pw3secret"}, wif}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(output.contains(QString::fromStdString(secret)));
        for (const QString& entry : rig.console->historyForTest()) EXPECT_FALSE(entry.contains(QString::fromStdString(secret)));
        EXPECT_EQ(settings.find(secret), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
    // Secret lines do enter the history, but with their arguments replaced: the method name stays
    // and "(…)" stands for the rest. In the nested line just the inner call is masked, so the
    // outer getwalletinfo remains readable.
    EXPECT_TRUE(rig.console->historyForTest().contains("walletpassphrase(…)"));
    EXPECT_TRUE(rig.console->historyForTest().contains("getwalletinfo(walletpassphrase(…))"));
}

TEST(RPCConsoleTests, KeysInTheInputAndTheOutput)
{
    ConsoleRig rig;
    // Forty rows are more than the window can show. Without a scroll range the Page Up check would
    // mean nothing, hence the ASSERT on the bar's maximum.
    for (int i{0}; i < 40; ++i) rig.console->message(RPCConsole::CMD_REPLY, QString("row %1").arg(i));
    QScrollBar* bar{rig.Output()->verticalScrollBar()};
    ASSERT_GT(bar->maximum(), 0);
    rig.console->scrollToEnd();
    const int end{bar->value()};
    QLineEdit* input{rig.Input()};
    // The keys go to the input line, yet it is the output that scrolls, so a reader can page
    // through replies while the focus stays where commands are typed.
    QTest::keyClick(input, Qt::Key_PageUp);
    EXPECT_LT(bar->value(), end);
    QTest::keyClick(input, Qt::Key_PageDown);
    EXPECT_EQ(bar->value(), end);

    // Each case sends a key to the output and says whether it should end up in the input. Plain
    // typing and Ctrl+V are passed on together with the focus; Shift+B stays behind and leaves
    // both text and focus alone.
    struct KeyCase {
        Qt::Key key;
        Qt::KeyboardModifiers mod;
        bool to_input;
    };
    QApplication::clipboard()->setText("pasted");
    for (const KeyCase& k : {KeyCase{Qt::Key_A, Qt::NoModifier, true}, KeyCase{Qt::Key_V, Qt::ControlModifier, true},
                             KeyCase{Qt::Key_B, Qt::ShiftModifier, false}}) {
        SCOPED_TRACE(k.key);
        input->clear();
        // A forwarded key moves the focus to the input, so every case has to put it back on the
        // output first.
        rig.Output()->setFocus();
        QTest::keyClick(rig.Output(), k.key, k.mod);
        EXPECT_EQ(input->text().isEmpty(), !k.to_input) << input->text().toStdString();
        EXPECT_EQ(rig.console->focusWidget() == input, k.to_input);
    }
    EXPECT_EQ(input->text(), "");

    // Completion offers each command, its help and the console's help.
    const QStringList words{qobject_cast<QStringListModel*>(input->completer()->model())->stringList()};
    EXPECT_TRUE(words.contains("getblockcount"));
    EXPECT_TRUE(words.contains("help getblockcount"));
    EXPECT_TRUE(words.contains("help-console"));
}

TEST(RPCConsoleTests, TheOutputAreaAndItsFontSize)
{
    ConsoleRig rig;
    QTextDocument* doc{rig.Output()->document()};
    // The starting size is read from the window, not written as a number, because it depends on
    // the saved setting or the default.
    const int size{rig.console->fontSizeForTest()};
    // The style sheet is compared character for character, odd spacing included. The two-argument
    // arg() fills %1 and %2 in one pass, so a percent sign in the font's name cannot be taken for
    // a placeholder.
    EXPECT_EQ(doc->defaultStyleSheet(),
              QString("table { }td.time { color: #808080; font-size: %2; padding-top: 3px; } td.message { "
                      "font-family: %1; font-size: %2; white-space:pre-wrap; } td.cmd-request { color: #006060; } "
                      "td.cmd-error { color: red; } .secwarning { color: red; }b { color: #006060; } ")
                  .arg(GUIUtil::fixedPitchFont().family(), QString("%1pt").arg(size)));
    const QString welcome{rig.Output()->toPlainText()};
    EXPECT_TRUE(welcome.contains("Welcome to the Veltrix RPC console."));
    // NativeText spells shortcuts the way the platform does, so the expected text is built with
    // the same call and not typed in by hand.
    EXPECT_TRUE(welcome.contains(QString("and %1 to clear screen.").arg(QKeySequence("Ctrl+L").toString(QKeySequence::NativeText))));
    EXPECT_TRUE(welcome.contains(QString("Use %1 and %2 to increase").arg(QKeySequence("Ctrl++").toString(QKeySequence::NativeText), QKeySequence("Ctrl+-").toString(QKeySequence::NativeText))));

    rig.console->message(RPCConsole::CMD_ERROR, "a < b & c\n  two");
    // A change of size redraws existing rows. The welcome text must not be doubled, the error row
    // must keep its "<", "&", line break and leading spaces, and the HTML must hold 13pt with no
    // 12pt left over from the earlier draw.
    rig.console->setFontSize(12);
    rig.console->fontBigger();
    EXPECT_EQ(rig.console->fontSizeForTest(), 13);
    EXPECT_EQ(rig.Output()->toPlainText().count("Welcome to the Veltrix RPC console."), 1);
    EXPECT_TRUE(rig.Output()->toPlainText().contains("a < b & c\n  two"));
    EXPECT_TRUE(rig.Output()->toHtml().contains("font-size:13pt"));
    EXPECT_FALSE(rig.Output()->toHtml().contains("font-size:12pt"));
    EXPECT_EQ(QSettings().value("consoleFontSize").toInt(), 13);
    // The sizes run from 4 to 40, and a step beyond either end leaves the size as it is.
    rig.console->setFontSize(40);
    rig.console->fontBigger();
    EXPECT_EQ(rig.console->fontSizeForTest(), 40);
    rig.console->setFontSize(4);
    rig.console->fontSmaller();
    EXPECT_EQ(rig.console->fontSizeForTest(), 4);
    // A size outside the range is ignored, not clamped: after asking for 41 the size is still 4
    // from the step before, not 40.
    rig.console->setFontSize(41);
    EXPECT_EQ(rig.console->fontSizeForTest(), 4);
    rig.console->setFontSize(10);
    // A new window reads the size back.
    RPCConsole second{rig.node(), rig.app->getPlatformStyle(), nullptr};
    EXPECT_EQ(second.fontSizeForTest(), 10);
}

TEST(RPCConsoleTests, TheInformationTab)
{
    ConsoleRig rig;
    RPCConsole& c{*rig.console};
    const auto text{[&](const char* name) { return c.findChild<QLabel*>(name)->text(); }};
    // Switching the network off adds the note to the connection label. The direct call to
    // setNumConnections then refreshes the label, so the test need not wait for a signal from the
    // node.
    rig.node().setNetworkActive(false);
    c.setNumConnections(0);
    EXPECT_EQ(text("numberOfConnections"), "0 (In: 0 / Out: 0) (Network activity disabled)");
    EXPECT_EQ(text("localAddresses"), "None");
    EXPECT_EQ(text("networkName"), "regtest");
    EXPECT_EQ(text("numberOfBlocks"), "0");
    // Progress of the header sync must not touch the block count, which stays at 0. The same call
    // with BlockSync moves it to 7.
    c.setNumBlocks(7, QDateTime::fromSecsSinceEpoch(1700000000), 1.0, SyncType::HeaderSync);
    EXPECT_EQ(text("numberOfBlocks"), "0");
    c.setNumBlocks(7, QDateTime::fromSecsSinceEpoch(1700000000), 1.0, SyncType::BlockSync);
    EXPECT_EQ(text("numberOfBlocks"), "7");
    EXPECT_EQ(text("lastBlockTime"), QDateTime::fromSecsSinceEpoch(1700000000).toString());
    // The unit is chosen before rounding: 999999 bytes are below one million and stay in kB, where
    // 999.999 rounds to "1000.00 kB". One byte more gives "1.00 MB".
    c.setMempoolSize(3, 999999, 300000000);
    EXPECT_EQ(text("mempoolNumberTxs"), "3");
    EXPECT_EQ(text("mempoolSize"), "1000.00 kB / 300.00 MB");
    c.setMempoolSize(3, 1000000, 300000000);
    EXPECT_EQ(text("mempoolSize"), "1.00 MB / 300.00 MB");
    auto* slider{c.findChild<QSlider*>("sldGraphRange")};
    EXPECT_EQ(text("lblGraphRange"), "30 m");
    // One slider step is five minutes, so 288 steps are 1440 minutes, shown as "1 d", and step 1
    // reads "5 m". The initial "30 m" is step 6.
    slider->setValue(288);
    EXPECT_EQ(text("lblGraphRange"), "1 d");
    EXPECT_EQ(c.findChild<TrafficGraphWidget*>("trafficGraph")->getGraphRange(), std::chrono::minutes{1440});
    slider->setValue(1);
    EXPECT_EQ(text("lblGraphRange"), "5 m");
    c.setTabFocus(RPCConsole::TabTypes::INFO);
    guitest::SaveScreenshot(c, "node-window-information");
    rig.node().setNetworkActive(true);

    // Entries of the node's local address table: address and port, an I2P
    // address without its port.
    const CService ipv4{LookupNumeric("1.2.3.4", 18444)};
    CNetAddr i2p_addr;
    // SetSpecial accepts an I2P name made of 52 base32 characters and the ".b32.i2p" ending, so a
    // row of the letter a is enough for a valid address.
    ASSERT_TRUE(i2p_addr.SetSpecial(std::string(52, 'a') + ".b32.i2p"));
    const CService i2p{i2p_addr, 0};
    // Makes I2P count as reachable before its address is offered to AddLocal, which has to accept
    // it for the checks below.
    g_reachable_nets.Add(NET_I2P);
    ASSERT_TRUE(AddLocal(ipv4, LOCAL_SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(i2p, LOCAL_SCORE_MANUAL));
    c.setNumConnections(0);
    const QString listed{text("localAddresses")};
    EXPECT_TRUE(listed.contains("1.2.3.4:18444")) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QString::fromStdString(i2p_addr.ToStringAddr()))) << listed.toStdString();
    EXPECT_FALSE(listed.contains(".b32.i2p:")) << listed.toStdString();
    // One separator means two entries, so nothing beyond the two added addresses is listed.
    EXPECT_EQ(listed.count(", "), 1);
    // The table of local addresses belongs to the process, not to this rig. Entries left behind
    // would break the "None" expected above if the test ran again in the same process.
    RemoveLocal(ipv4);
    RemoveLocal(i2p);
}

// A directory path has few break points: its labels wrap it at the separators
// and never set the tab's minimum width (nor the embedded main window's), even
// for a name longer than the window.
TEST(RPCConsoleTests, ALongDirectoryWrapsInsteadOfWideningTheWindow)
{
    ConsoleRig rig;
    RPCConsole& c{*rig.console};
    QLayout& info{*c.findChild<QWidget*>("tab_info")->layout()};
    // Measured before any label changes, as the width that both long paths must leave untouched.
    const int width{info.minimumSize().width()};
    for (const char* name : {"dataDir", "blocksDir"}) {
        auto* label{c.findChild<QLabel*>(name)};
        label->setText("/home/a&b/" + QString(300, 'x'));
        // A layout caches its size hints. Without the invalidate, minimumSize could return the
        // value from before setText and the check would pass for the wrong reason.
        info.invalidate();
        EXPECT_EQ(info.minimumSize().width(), width) << name;
        // Forty times "/regtest" is 320 characters with a separator every eight. At a width of 200
        // pixels such a path must need more than three lines, which proves that it wraps; the run
        // of 300 letters above checks the width alone.
        label->setText("/home/a&b" + QString("/regtest").repeated(40));
        EXPECT_GT(label->heightForWidth(200), 3 * label->fontMetrics().lineSpacing()) << name;
    }
}

// Builds an RPC argument array in which every element is a string. The words are taken by value so
// that they can be moved into the array.
UniValue Params(std::vector<std::string> words)
{
    UniValue params{UniValue::VType::Array};
    for (std::string& w : words) params.push_back(UniValue{std::move(w)});
    return params;
}

// The ban list shows with its first entry; a ban added from another thread
// while the menu is open keeps the selection on its subnet, and "&Unban"
// lifts exactly that one; with the last ban gone the list hides again.
TEST(RPCConsoleTests, UnbanLiftsTheSubnetSelectedWhenTheMenuOpened)
{
    ConsoleRig rig;
    RPCConsole& c{*rig.console};
    c.setTabFocus(RPCConsole::TabTypes::PEERS);
    auto* bans{c.findChild<QTableView*>("banlistWidget")};
    BanTableModel* model{rig.client->getBanTableModel()};
    EXPECT_FALSE(bans->isVisibleTo(&c));
    rig.node().executeRpc("setban", Params({"10.0.0.2", "add"}), "");
    rig.node().executeRpc("setban", Params({"10.0.0.3", "add"}), "");
    // The RPC changes the node's ban list and the model follows through events, so the row count
    // has to be waited for and cannot be read straight away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 2; }, 10000));
    EXPECT_TRUE(bans->isVisibleTo(&c));
    bans->selectRow(1);
    ASSERT_EQ(model->data(bans->selectionModel()->selectedRows().at(0), Qt::DisplayRole).toString(), "10.0.0.3/32");

    bool unbanned{false};
    // The menu runs its own event loop, so the emit further down does not return until the menu
    // closes. The timer has to be set before that, and it fires inside the menu's loop.
    QTimer::singleShot(0, [&] {
        auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
        std::thread other{[&] { rig.node().executeRpc("setban", Params({"10.0.0.1", "add"}), ""); }};
        other.join();
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 3; }, 10000));
        if (menu) {
            for (QAction* a : menu->actions()) {
                if (a->text() == "&Unban") {
                    a->trigger();
                    unbanned = true;
                }
            }
            // Ends the menu's event loop and lets the emit return. Without it the test would hang
            // there.
            menu->close();
        }
    });
    // The signal is emitted by hand in place of a mouse click. visualRect gives viewport
    // coordinates, which is what the handler receives for a real click.
    Q_EMIT bans->customContextMenuRequested(bans->visualRect(model->index(1, 0)).center());
    EXPECT_TRUE(unbanned);
    // Asks the node itself and not the model, so the check covers the ban that was lifted and not
    // just the rows on screen.
    const std::string listed{rig.node().executeRpc("listbanned", UniValue{UniValue::VType::Array}, "").write()};
    EXPECT_NE(listed.find("10.0.0.1/32"), std::string::npos);
    EXPECT_NE(listed.find("10.0.0.2/32"), std::string::npos);
    EXPECT_EQ(listed.find("10.0.0.3/32"), std::string::npos);
    guitest::SaveScreenshot(c, "node-window-peers-banlist");

    // A right click on empty space opens no menu.
    bool opened{false};
    QTimer::singleShot(0, [&] {
        if (auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())}) {
            opened = true;
            menu->close();
        }
    });
    // Five pixels above the bottom edge, a point below the two remaining rows. With no menu to run
    // a loop, the timer set above fires in processEvents, while "opened" is still in scope.
    Q_EMIT bans->customContextMenuRequested(QPoint{5, bans->viewport()->height() - 5});
    QApplication::processEvents();
    EXPECT_FALSE(opened);

    rig.node().executeRpc("clearbanned", UniValue{UniValue::VType::Array}, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 0; }, 10000));
    EXPECT_FALSE(bans->isVisibleTo(&c));
}

// Without wallets the main window holds the node window: the alert banner
// shows there, Escape leaves it alone, and its splitter has its own key.
// Wallets created over RPC from the console, announced to it as the main
// window announces them: the first is chosen at once, the selector shows
// from the second on, and each line names the wallet it runs under.
TEST(RPCConsoleTests, TheWalletSelectorAndItsAnnouncements)
{
    ConsoleRig rig;
    auto* selector{rig.console->findChild<QComboBox*>("WalletSelector")};
    std::vector<std::unique_ptr<WalletModel>> models;
    // Creates the wallet through the console, finds it by name among the node's wallets and moves
    // that handle into a new model. The console gets a raw pointer while "models" owns the object;
    // since it stores unique_ptr, the pointers stay valid when the vector grows.
    const auto create{[&](const std::string& name) -> WalletModel* {
        rig.Type(QString::fromStdString("createwallet \"" + name + "\""));
        for (auto& wallet : rig.node().walletLoader().getWallets()) {
            if (wallet->getWalletName() != name) continue;
            models.push_back(std::make_unique<WalletModel>(std::move(wallet), *rig.client, rig.app->getPlatformStyle()));
            rig.console->addWallet(models.back().get());
            return models.back().get();
        }
        ADD_FAILURE() << name;
        return nullptr;
    }};
    const auto output{[&] { return rig.Output()->toPlainText(); }};

    WalletModel* first{create("w1")};
    ASSERT_TRUE(first);
    // Two entries for one wallet: index 0 stands for no wallet and index 1 for "w1". The selector
    // stays hidden until there is a real choice between wallets.
    EXPECT_EQ(selector->count(), 2);
    EXPECT_EQ(selector->currentIndex(), 1);
    EXPECT_FALSE(selector->isVisibleTo(rig.console.get()));
    rig.Type("getwalletinfo");
    EXPECT_TRUE(output().contains("Executing command using \"w1\" wallet"));
    EXPECT_TRUE(output().contains("\"walletname\": \"w1\""));

    // A second wallet, whose name needs escaping in the request's path.
    WalletModel* second{create("w 2#")};
    ASSERT_TRUE(second);
    EXPECT_EQ(selector->count(), 3);
    EXPECT_TRUE(selector->isVisibleTo(rig.console.get()));
    // A second wallet does not take over the selection, so it is chosen explicitly. The same call
    // is what moves the console to another wallet without the selector.
    rig.console->setCurrentWallet(second);
    rig.Type("getwalletinfo");
    EXPECT_TRUE(output().contains("Executing command using \"w 2#\" wallet"));
    EXPECT_TRUE(output().contains("\"walletname\": \"w 2#\""));
    // The same wallet again is not announced again.
    const int announced{static_cast<int>(output().count("Executing command using"))};
    rig.Type("getblockcount");
    EXPECT_EQ(output().count("Executing command using"), announced);

    selector->setCurrentIndex(0);
    rig.Type("getblockcount");
    EXPECT_TRUE(output().contains("Executing command without any wallet"));

    rig.console->removeWallet(second);
    EXPECT_EQ(selector->count(), 2);
    EXPECT_FALSE(selector->isVisibleTo(rig.console.get()));
    // The console was given raw pointers, so each wallet is removed from it before models.clear()
    // destroys the object. This also happens before the rig tears down the client model the
    // wallets were built with.
    rig.console->removeWallet(first);
    models.clear();
}

// Window mode (the wallet enabled): centred without saved settings, the
// default column widths, Escape and Ctrl+W hide it, the header state is
// the one of the last hide, and geometry and splitter go under the window
// keys.
TEST(RPCConsoleTests, TheWindowMode)
{
    // Uses AppRig directly because this test closes its window and opens a second one over the
    // same running node, which ConsoleRig's single window does not allow.
    AppRig rig{{}, /*make_window=*/false};
    interfaces::BlockAndHeaderTipInfo tip;
    ASSERT_TRUE(rig.app->baseInitialize());
    ASSERT_TRUE(rig.node().appInitMain(&tip));
    auto client{std::make_unique<ClientModel>(rig.node(), rig.app->getOptionsModel())};
    // Opens a window in the state a user would first see, attached to the model but not yet shown,
    // so position and column widths can be read before anything changes them.
    const auto open_window{[&] {
        auto console{std::make_unique<RPCConsole>(rig.node(), rig.app->getPlatformStyle(), nullptr)};
        console->setClientModel(client.get(), tip.block_height, tip.block_time, tip.verification_progress);
        return console;
    }};
    auto console{open_window()};
    EXPECT_EQ(console->frameGeometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    auto* peers{console->findChild<QTableView*>("peerWidget")};
    EXPECT_EQ(peers->columnWidth(PeerTableModel::Address), 200);
    EXPECT_EQ(peers->columnWidth(PeerTableModel::UserAgent), 150);
    EXPECT_EQ(peers->columnWidth(PeerTableModel::Ping), 80);

    for (const QKeySequence& keys : {QKeySequence{Qt::Key_Escape}, QKeySequence{Qt::CTRL | Qt::Key_W}}) {
        console->show();
        console->activateWindow();
        // Key sequences go to the active window, and activation is up to the window system, so it
        // is awaited. ASSERT stops here if it does not come, since a key press without activation
        // would prove nothing.
        ASSERT_TRUE(QTest::qWaitForWindowActive(console.get()));
        QTest::keySequence(console.get(), keys);
        EXPECT_FALSE(console->isVisible()) << keys.toString().toStdString();
    }

    // A width set before a hide is kept; one set after the last hide is not.
    console->show();
    peers->setColumnWidth(PeerTableModel::Address, 321);
    console->hide();
    console->show();
    // This width is set while the window is open, and the window is then destroyed without being
    // hidden. Destruction must not save the header state, so the reopened window shows 321 and not
    // 123.
    peers->setColumnWidth(PeerTableModel::Address, 123);
    console->setClientModel(nullptr);
    console.reset();
    {
        // The keys are looked up after the window is gone, as geometry and splitter sizes are
        // saved by then. The "Window" and "Widget" forms of the splitter key keep the two modes
        // from overwriting each other's layout.
        const QSettings settings;
        EXPECT_TRUE(settings.contains("RPCConsoleWindowGeometry"));
        EXPECT_TRUE(settings.contains("RPCConsoleWindowPeersTabSplitterSizes"));
        EXPECT_FALSE(settings.contains("RPCConsoleWidgetPeersTabSplitterSizes"));
    }
    console = open_window();
    EXPECT_EQ(console->findChild<QTableView*>("peerWidget")->columnWidth(PeerTableModel::Address), 321);

    console->setClientModel(nullptr);
    console.reset();
    rig.node().startShutdown();
    client->stop();
    client.reset();
    rig.node().appShutdown();
}

TEST(RPCConsoleTests, TheEmbeddedNodeWindow)
{
    // With the wallet switched off and the main window left at its default, the node window
    // becomes the main window's central widget.
    AppRig rig{{"-disablewallet"}};
    interfaces::BlockAndHeaderTipInfo tip;
    ASSERT_TRUE(rig.app->baseInitialize());
    ASSERT_TRUE(rig.node().appInitMain(&tip));
    auto client{std::make_unique<ClientModel>(rig.node(), rig.app->getOptionsModel())};
    VeltrixGUI& w{rig.window()};
    w.setClientModel(client.get(), &tip);
    w.resize(900, 560);
    w.show();
    RPCConsole* console{w.rpcConsoleForTest()};
    ASSERT_EQ(w.centralWidget(), console);
    auto* alerts{console->findChild<QLabel*>("label_alerts")};
    EXPECT_FALSE(alerts->isVisibleTo(console));
    console->updateAlerts("Warning: unknown new rules activated");
    EXPECT_TRUE(alerts->isVisibleTo(console));
    QTest::keyClick(console, Qt::Key_Escape);
    EXPECT_TRUE(console->isVisible());
    guitest::SaveScreenshot(w, "node-window-embedded");
    console->updateAlerts("");
    EXPECT_FALSE(alerts->isVisibleTo(console));

    // The main window stops listening to the node before shutdown starts, so no late signal
    // reaches it while the models are being taken down.
    w.unsubscribeFromCoreSignals();
    rig.node().startShutdown();
    client->stop();
    w.setClientModel(nullptr);
    client.reset();
    rig.node().appShutdown();
    // Destroys the main window and the node window inside it, which is when the splitter sizes are
    // saved. The settings can be checked from here on.
    rig.app.reset();
    const QSettings settings;
    // The embedded form saves its splitter under the "Widget" key and no geometry, since its size
    // belongs to the main window. The peer header state has one key with no mode in its name.
    EXPECT_TRUE(settings.contains("RPCConsoleWidgetPeersTabSplitterSizes"));
    EXPECT_FALSE(settings.contains("RPCConsoleWindowPeersTabSplitterSizes"));
    EXPECT_FALSE(settings.contains("RPCConsoleWindowGeometry"));
    EXPECT_TRUE(settings.contains("PeersTabPeerHeaderState"));
}

// A console over the fake node with a model attached, for answers a real
// node never gives.
struct FakeConsole {
    // Members are destroyed in reverse order, so the window goes first, then the style and the
    // model, and the node last. Both the window and the model were built with a reference to this
    // node, so it has to stay the first member.
    guitest::FakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<RPCConsole> console;
    FakeConsole()
    {
        // The network is selected before the model and the window are built, so that both start
        // out under regtest.
        SelectParams(ChainType::REGTEST);
        InitGuiResources();
        client = std::make_unique<ClientModel>(node, nullptr);
        console = std::make_unique<RPCConsole>(node, style.get(), nullptr);
        console->setClientModel(client.get());
        console->show();
    }
    ~FakeConsole()
    {
        // Detaches the window and stops the model while every member still exists; the destruction
        // of the members follows by itself.
        console->setClientModel(nullptr);
        client->stop();
    }
    QLineEdit* Input() const { return console->findChild<QLineEdit*>("lineEdit"); }
    QString Output() const { return console->findChild<QTextEdit*>("messagesWidget")->toPlainText().trimmed(); }
    // Does not wait for the reply, unlike ConsoleRig's version. The tests need the moment right
    // after Return, both for stop, which is answered at once, and for a line that is held back.
    void Type(const QString& line)
    {
        Input()->clear();
        QTest::keyClicks(Input(), line);
        QTest::keyClick(Input(), Qt::Key_Return);
    }
};

// Fake node: a failing stop, an error object without a numeric code, and a
// reply held back while the view is cleared.
TEST(RPCConsoleFakeTests, ErrorsOfStopAndOfTheExecutorBecomeRows)
{
    // Qt needs its application object before the first widget is built, and no rig creates it in
    // the tests over the fake node.
    guitest::App();
    FakeConsole f;
    std::mutex mutex;
    std::condition_variable cv;
    bool release{false};
    // Stands in for the node's RPC. "slow" blocks inside this function while the test goes on
    // clicking, so it runs on a thread other than the test's, and "release" is shared between the
    // two under the mutex.
    f.node.rpc = [&](const std::string& method, const UniValue&, const std::string&) -> UniValue {
        if (method == "stop") throw std::runtime_error("stop failed");
        if (method == "odd") {
            UniValue error{UniValue::VType::Object};
            error.push_kv("message", UniValue{"no code"});
            // Thrown as a plain object with a message but no code. The console cannot build its
            // "message (code n)" form from that and shows the object's JSON text instead.
            throw error;
        }
        if (method == "slow") {
            std::unique_lock lock{mutex};
            // The predicate covers a wake-up without cause and also a release that comes before
            // this wait begins.
            cv.wait(lock, [&] { return release; });
            return UniValue{"slow done"};
        }
        return UniValue{"ok"};
    };
    f.Type("stop");
    // Checked without waiting, as stop runs on this thread and its exception has to be a row by
    // the time Return has been handled.
    EXPECT_TRUE(f.Output().endsWith("Error: stop failed")) << f.Output().toStdString();
    f.Type("odd");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.console->executingForTest(); }, 10000));
    EXPECT_TRUE(f.Output().endsWith("{\"message\":\"no code\"}")) << f.Output().toStdString();

    // Clearing (Ctrl+L) while a line runs: its reply leaves the new welcome
    // row alone.
    f.Type("slow");
    ASSERT_TRUE(f.console->executingForTest());
    f.console->findChild<QToolButton*>("clearButton")->click();
    // Read while the reply is still held back, so the missing "Executing…" row is due to the clear
    // and not to a reply that replaced it.
    const bool cleared{!f.Output().contains("Executing…")};
    {
        std::lock_guard lock{mutex};
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(cleared);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.console->executingForTest(); }, 10000));
    EXPECT_TRUE(f.Output().contains("Welcome to the Veltrix RPC console."));
    // With its own row gone, the late reply is appended at the end, and the welcome text checked
    // above is still there.
    EXPECT_TRUE(f.Output().endsWith("slow done"));
}

CNodeStats FakePeer(NodeId id)
{
    CNodeStats s;
    s.m_id = id;
    s.m_connection_name = "127.0.0.1:" + std::to_string(18000 + id);
    s.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    s.m_network = NET_IPV4;
    return s;
}

// Fake node: statistics no real peer shows (an unmeasured ping, version 0,
// height -1, missing processing statistics).
TEST(RPCConsoleFakeTests, ThePeerDetailPanel)
{
    guitest::App();
    FakeConsole f;
    CNodeStats first{FakePeer(1)};
    first.m_version = 70016;
    first.m_clean_user_agent = "/Veltrix:1.0/";
    first.m_bip152_hb_to = true;
    first.m_bip152_hb_from = true;
    first.m_permissions = NetPermissionFlags::NoBan | NetPermissionFlags::Download;
    CNodeStateStats first_state;
    first_state.nSyncHeight = 5;
    first_state.m_relay_txs = true;
    CNodeStats second{FakePeer(2)};
    CNodeStateStats second_state;
    second_state.nSyncHeight = -1;
    {
        // The statistics are replaced under the fake node's own mutex, as the model may ask for
        // them from another thread.
        std::lock_guard lock{f.node.mutex};
        // Each entry holds the connection statistics, a flag saying whether processing statistics
        // exist, and those statistics. The flag is the part that is switched off further down.
        f.node.stats = {{first, true, first_state}, {second, true, second_state}};
    }
    PeerTableModel* model{f.client->getPeerTableModel()};
    model->refresh();
    f.console->setTabFocus(RPCConsole::TabTypes::PEERS);
    auto* view{f.console->findChild<QTableView*>("peerWidget")};
    auto* panel{f.console->findChild<QWidget*>("peersTabRightPanel")};
    const auto value{[&](const char* name) { return f.console->findChild<QLabel*>(name)->text(); }};
    EXPECT_FALSE(panel->isVisible());

    view->selectRow(0);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(value("peerHighBandwidth"), "To/From");
    EXPECT_EQ(value("peerPermissions"), "noban & download");
    EXPECT_EQ(value("peerSyncHeight"), "5");
    EXPECT_EQ(value("peerRelayTxes"), "Yes");
    EXPECT_EQ(value("peerLastBlock"), "Never");
    EXPECT_EQ(value("peerLastTx"), "Never");
    EXPECT_EQ(value("peerPingTime"), "N/A");
    EXPECT_EQ(value("peerVersion"), "70016");
    EXPECT_FALSE(f.console->findChild<QLabel*>("peerSessionIdLabel")->isVisible());
    EXPECT_TRUE(value("peerHeading").startsWith("127.0.0.1:18001 (peer: 1)"));
    // At the initial window size the common longer values show whole, not
    // cut off by the panel's scroll area.
    QApplication::processEvents();
    const QWidget* viewport{panel->findChild<QScrollArea*>()->viewport()};
    for (const char* field : {"peerPermissions", "peerConnectionType"}) {
        const auto* label{f.console->findChild<QLabel*>(field)};
        // Compares where the text would end at its preferred width with the visible area. The
        // label's actual width would not do, since a label squeezed by its layout still fits while
        // its text is cut off.
        const int text_end{label->mapTo(viewport, QPoint{label->sizeHint().width(), 0}).x()};
        EXPECT_LE(text_end, viewport->width()) << field;
    }

    view->selectRow(1);
    // Peer 2 carries FakePeer's defaults. Version 0 and an empty user agent read "N/A", and the
    // height of -1 reads "Unknown" and not as a number.
    EXPECT_EQ(value("peerVersion"), "N/A");
    EXPECT_EQ(value("peerSubversion"), "N/A");
    EXPECT_EQ(value("peerSyncHeight"), "Unknown");
    EXPECT_EQ(value("peerHighBandwidth"), "No");
    EXPECT_EQ(value("peerPermissions"), "N/A");

    // The first peer's processing statistics go missing: its state rows read
    // N/A, never the values of the peer shown before.
    view->selectRow(0);
    EXPECT_EQ(value("peerSyncHeight"), "5");
    {
        std::lock_guard lock{f.node.mutex};
        // Clears the flag and leaves the old numbers in the entry. A panel that ignored the flag
        // would go on showing height 5.
        std::get<1>(f.node.stats[0]) = false;
    }
    model->refresh();
    for (const char* field : {"timeoffset", "peerServices", "peerSyncHeight", "peerCommonHeight", "peerPingWait",
                              "peerAddrRelayEnabled", "peerAddrProcessed", "peerAddrRateLimited", "peerRelayTxes"}) {
        EXPECT_EQ(value(field), "N/A") << field;
    }
    // The version comes from the connection statistics, which are still there, so it stays while
    // the processing rows turn to "N/A".
    EXPECT_EQ(value("peerVersion"), "70016");
    guitest::SaveScreenshot(*f.console, "node-window-peers");

    // Two rows: the panel hides and the heading asks for one.
    view->selectAll();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(value("peerHeading"), "Select a peer to view detailed information.");
}

// Fake node: byte totals that grow at known rates draw both curves.
TEST(RPCConsoleFakeTests, TheTrafficTabDrawsBothCurves)
{
    guitest::App();
    FakeConsole f;
    f.console->resize(900, 520);
    f.console->setTabFocus(RPCConsole::TabTypes::GRAPH);
    auto* graph{f.console->findChild<TrafficGraphWidget*>("trafficGraph")};
    // Feeds 200 samples by calling updateRates directly, with no need to wait for a timer. Each
    // adds 11250 to 99000 bytes received (2250 times 5 to 44) and 4500 to 58500 sent (2250 times 2
    // to 26). The different periods of 40 and 25 keep the two curves apart.
    for (int i{0}; i < 200; ++i) {
        f.node.bytes_in += 2250 * (5 + (i % 40));
        f.node.bytes_out += 2250 * (2 + (i % 25));
        graph->updateRates();
    }
    // The totals beside the graph are updated by events and not by updateRates, so this label is
    // awaited.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.console->findChild<QLabel*>("lblBytesIn")->text() != "0 B"; }, 5000));
    guitest::SaveScreenshot(*f.console, "node-window-network-traffic");
    const QImage picture{graph->grab().toImage()};
    bool green{false}, red{false};
    for (int y{0}; y < picture.height(); ++y) {
        // Scans one pixel column near the right edge from top to bottom. The thresholds ask for a
        // clearly green and a clearly red pixel, which leaves room for blending at the edges of
        // the curves.
        const QColor c{picture.pixelColor(picture.width() - 12, y)};
        green = green || (c.green() > 100 && c.red() < 60);
        red = red || (c.red() > 100 && c.green() < 60);
    }
    EXPECT_TRUE(green);
    EXPECT_TRUE(red);
}

// Fake node: records the bans and disconnections of two selected peers.
TEST(RPCConsoleFakeTests, BanAndDisconnectActOnEverySelectedPeer)
{
    guitest::App();
    FakeConsole f;
    CNodeStats a{FakePeer(4)};
    a.m_address = CAddress{LookupNumeric("10.1.1.1", 18444), NODE_NONE};
    CNodeStats b{FakePeer(5)};
    b.m_address = CAddress{LookupNumeric("10.1.1.2", 18444), NODE_NONE};
    f.node.stats = {{a, true, CNodeStateStats{}}, {b, true, CNodeStateStats{}}};
    f.client->getPeerTableModel()->refresh();
    f.console->setTabFocus(RPCConsole::TabTypes::PEERS);
    auto* view{f.console->findChild<QTableView*>("peerWidget")};
    // Opens the context menu at a point, triggers the entry with the given text and reports
    // whether it was found. The timer is set before the emit, because the emit stays inside the
    // menu's event loop until the timer closes it. If no menu opens, the result is false.
    const auto menu_action{[&](const QString& text, const QPoint& at) {
        bool found{false};
        QTimer::singleShot(0, [&] {
            auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
            if (!menu) return;
            for (QAction* action : menu->actions()) {
                if (action->text() == text) {
                    found = true;
                    action->trigger();
                }
            }
            menu->close();
        });
        Q_EMIT view->customContextMenuRequested(at);
        return found;
    }};
    const QPoint on_row{view->visualRect(view->model()->index(0, 0)).center()};
    view->selectAll();
    ASSERT_TRUE(menu_action("Ban for 1 &week", on_row));
    ASSERT_EQ(f.node.ban_calls.size(), 2U);
    EXPECT_EQ(f.node.ban_calls[0].first.ToStringAddr(), "10.1.1.1");
    EXPECT_EQ(f.node.ban_calls[1].first.ToStringAddr(), "10.1.1.2");
    // One week in seconds: 7 * 24 * 60 * 60 = 604800.
    EXPECT_EQ(f.node.ban_calls[0].second, 604800);
    // A ban also disconnects each peer by its address, while "&Disconnect" below works by peer id.
    // The fake node records the two in separate lists.
    EXPECT_EQ(f.node.disconnected_addresses.size(), 2U);
    EXPECT_TRUE(view->selectionModel()->selectedRows().empty());

    // The ban cleared the selection, but the fake node still reports both peers, so they can be
    // selected again.
    view->selectAll();
    ASSERT_TRUE(menu_action("&Disconnect", on_row));
    EXPECT_EQ(f.node.disconnected_ids, (std::vector<NodeId>{4, 5}));

    // A right click on empty space opens no menu.
    EXPECT_FALSE(menu_action("&Disconnect", QPoint{5, view->viewport()->height() - 5}));
}

TEST(RPCConsoleFakeTests, AFreshWindow)
{
    guitest::App();
    InitGuiResources();
    // On the main network the title carries no suffix, unlike the "[regtest]" seen with the real
    // node.
    SelectParams(ChainType::MAIN);
    guitest::FakeNode node;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    // No client model is attached, which is the state under test: the input stays disabled and the
    // connection count reads "N/A" until there is a node to ask.
    RPCConsole console{node, style.get(), nullptr};
    EXPECT_EQ(console.findChild<QLabel*>("lblGraphRange")->text(), "30 m");
    EXPECT_FALSE(console.findChild<QLineEdit*>("lineEdit")->isEnabled());
    EXPECT_FALSE(console.findChild<QComboBox*>("WalletSelector")->isVisibleTo(&console));
    EXPECT_EQ(console.findChild<QLabel*>("peerHeading")->text(), "Select a peer to view detailed information.");
    EXPECT_EQ(console.findChild<QLabel*>("numberOfConnections")->text(), "N/A");
    EXPECT_EQ(console.windowTitle(), "Node window");
}

} // namespace
