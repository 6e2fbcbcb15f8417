/*
 * Drives the node window: status fields, an RPC console, traffic totals, and the peer and ban
 * tables. A typed line is first parsed without running, which yields a redacted copy for the view
 * and the history; the raw line then goes to an executor on a worker thread, whose reply comes
 * back to the GUI thread as a queued signal. Both passes share one parser. The form is built
 * first, then a client model fills the tabs and starts the executor; setting a null model stops
 * the worker.
 */
#include <qt/rpcconsole.h>

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <json/univalue.h>
#include <net_permissions.h>
#include <node/connection_types.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/trafficgraphwidget.h>
#include <qt/walletmodel.h>
#include <rpc/client.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/time.h>
#include <veltrix-build-config.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

// Methods whose arguments are never shown or kept (pass phrases, keys).
constexpr std::array<std::string_view, 8> SENSITIVE_COMMANDS{
    "createwallet",
    "createwalletdescriptor",
    "migratewallet",
    "signmessagewithprivkey",
    "signrawtransactionwithkey",
    "walletpassphrase",
    "walletpassphrasechange",
    "encryptwallet",
};

// Upper-case ASCII letters in the typed word are folded before the comparison, so
// "WalletPassphrase" matches too. Names in the table must be lower case, since an upper-case
// letter there could match nothing.
bool IsSensitiveCommand(std::string_view word)
{
    for (const std::string_view name : SENSITIVE_COMMANDS) {
        // Sizes are compared first because std::equal reads as many bytes from the word as the
        // name has, which would run past the end of a shorter word.
        if (name.size() == word.size() && std::equal(name.begin(), name.end(), word.begin(), [](char n, char w) {
                return n == ((w >= 'A' && w <= 'Z') ? static_cast<char>(w - 'A' + 'a') : w);
            })) {
            return true;
        }
    }
    return false;
}

// One call of a line: how many words it holds, and the words themselves
// only when the line is executed, so a check allocates nothing per word.
struct CallFrame {
    // Counted in both modes, so a check catches a call without a method name just as a run does.
    // While executing it equals args.size(), so a nonzero count makes args[0] valid.
    size_t words{0};
    std::vector<std::string> args;
};

// The call frames of one line. Popped frames keep their storage for the
// next call, so a long line of nested calls allocates little.
class FrameStack
{
public:
    bool empty() const { return m_depth == 0; }
    // Needs a non-empty stack. The reference holds until the next push(), which may grow the
    // vector and move its frames.
    CallFrame& back() { return m_frames[m_depth - 1]; }
    void push()
    {
        // m_frames keeps the greatest depth reached so far, m_depth the part in use. After a call
        // and one nested in it have closed, these are 2 and 0, and the next push resets frame 0
        // instead of adding a third.
        if (m_depth == m_frames.size()) {
            m_frames.emplace_back();
        } else {
            m_frames[m_depth].words = 0;
            m_frames[m_depth].args.clear();
        }
        ++m_depth;
    }
    // The stack must not be empty: m_depth is unsigned and would wrap.
    void pop() { --m_depth; }

private:
    std::vector<CallFrame> m_frames;
    size_t m_depth{0};
};

// Where the first of the bytes `a` and `b` at or after `pos` is, or the end.
size_t FindEither(const std::string& line, size_t pos, char a, char b)
{
    while (pos < line.size() && line[pos] != a && line[pos] != b) ++pos;
    return pos;
}

// Bytes that end a run of plain word bytes outside quotes.
constexpr std::array<bool, 256> WORD_BREAK{[] {
    std::array<bool, 256> breaks{};
    // Bytes are handled as unsigned char, so those from 0x80 up are valid indexes; they stay
    // unmarked, and UTF-8 text counts as plain word bytes.
    for (const unsigned char c : std::string_view{"\"'\\()\n ,\t"}) breaks[c] = true;
    return breaks;
}()};

// The first four states share one branch of the parser and differ in what may follow: AfterComma
// refuses a bracket, a second comma or the line end directly behind it. CallDone means that a call
// has completed while its frame is still open, so that a query in square brackets can follow.
enum class CommandLineState {
    BetweenWords,
    AfterComma,
    AfterBracket,
    InWord,
    InSingleQuotes,
    InDoubleQuotes,
    EscapeOutsideQuotes,
    EscapeInDoubleQuotes,
    CallDone,
    InResultQuery,
};

// A string comes back without JSON quotes, so a nested result can serve as an argument as it
// stands: the hash returned by getblockhash becomes a plain word for getblock. Arrays and objects
// become indented JSON text.
std::string ResultText(const UniValue& value)
{
    if (value.is_null()) return "null";
    return value.is_str() ? value.get_str() : value.write(2);
}

// Digits only, within 64 bits.
bool ParseIndex(const std::string& key, uint64_t& index)
{
    if (key.empty()) return false;
    for (const char c : key) {
        // A sign is refused as well, so "-1" is a query error, while an index that is merely too
        // large gives null.
        if (c < '0' || c > '9') return false;
    }
    const auto parsed{ToIntegral<uint64_t>(key)};
    // No value comes back for a number beyond 64 bits, such as 18446744073709551616, so it is
    // refused and not wrapped.
    if (!parsed) return false;
    index = *parsed;
    return true;
}

} // namespace

// Parses the line byte by byte and, with `execute`, runs a call as soon as its closing bracket or
// the line end is reached, innermost first. For "getblock(getblockhash(0) 1)" the hash call runs
// first and its text becomes the first argument of getblock. Returns false when the line ends
// inside quotes or a result query; syntax errors are thrown, and errors raised by a call pass
// through. Without `execute` the node is not used and may be null.
bool RPCConsole::evaluateCommandLine(interfaces::Node* node, std::string& result, const std::string& line,
                                     bool execute, std::string* filtered, const QString& walletName)
{
    using State = CommandLineState;
    // The line as if ended by a newline, without copying it.
    const size_t length{line.size() + (line.empty() || line.back() != '\n' ? 1 : 0)};

    FrameStack stack;
    // One frame is open from the start, so the method name of a plain line such as "getblockhash
    // 0" has a call to belong to.
    stack.push();
    std::string word;
    UniValue last_result;
    // Number of open frames from the outermost sensitive call inwards. In "walletpassphrase(a(b)
    // 60)" it is 1 after the first name, 2 once a is read, 1 again when that call closes, and 0
    // when the outer call closes, which ends the hidden range.
    unsigned sensitive_depth{0};
    size_t sensitive_start{0};
    // Half-open byte ranges of the line to redact. They rise and do not overlap, since a range can
    // start only after the previous one has closed.
    std::vector<std::pair<size_t, size_t>> hidden;
    State state{State::BetweenWords};
    size_t pos{0};

    // Adds a finished word to the innermost call, or opens a new call when the outermost one has
    // closed. pos is the byte that ended the word, so a hidden range starts right behind the
    // method name: "walletpassphrase x 60" is hidden from byte 16 on.
    const auto add_word{[&](std::string&& w) {
        if (stack.empty()) stack.push();
        CallFrame& frame{stack.back()};
        // Only the first word of a frame is a method name, so an argument that happens to spell
        // one hides nothing.
        if (frame.words == 0 && sensitive_depth == 0 && IsSensitiveCommand(w)) {
            sensitive_depth = 1;
            sensitive_start = pos;
        }
        ++frame.words;
        if (execute) frame.args.push_back(std::move(w));
    }};
    // Needs an open frame, and pos on the first byte behind the call and its result queries,
    // because the hidden range ends there.
    const auto close_frame{[&] {
        if (sensitive_depth != 0 && --sensitive_depth == 0) {
            hidden.emplace_back(sensitive_start, pos);
            sensitive_start = 0;
        }
        stack.pop();
    }};
    // Runs the innermost call but leaves its frame open, so that queries can still narrow
    // last_result. close_frame follows once the next byte shows that the call is over.
    const auto complete_call{[&] {
        // A call without a method name never reaches the executor.
        if (stack.back().words == 0) throw std::runtime_error("Invalid Syntax");
        // A check stops here, before the node pointer is used; last_result stays null.
        if (!execute) return;
        const std::vector<std::string>& frame{stack.back().args};
        std::string uri;
        // Percent-encoding keeps a name with spaces or slashes in one path segment: "my wallet"
        // gives /wallet/my%20wallet.
        if (!walletName.isEmpty()) uri = "/wallet/" + QUrl::toPercentEncoding(walletName).toStdString();
        // The first word is the method, the rest are its arguments as text, converted here to JSON
        // values. An argument that cannot be converted throws before anything is executed for this
        // call, though calls nested in it have already run.
        const UniValue params{ConvertPositionalArgs(frame[0], {frame.begin() + 1, frame.end()})};
        last_result = Assert(node)->executeRpc(frame[0], params, uri);
    }};

    while (pos < length) {
        // The added newline exists only as this value. At pos == line.size() there is no byte to
        // read, which is why the run copies below stop at line.size().
        const char ch{pos < line.size() ? line[pos] : '\n'};
        switch (state) {
        case State::BetweenWords:
        case State::AfterComma:
        case State::AfterBracket:
        case State::InWord:
            // Quotes and escapes change the state without ending the word, so a"b c"d is the
            // single word "ab cd". A closing quote leads to InWord, so an empty pair of quotes
            // still counts as an empty argument.
            if (ch == '"') {
                state = State::InDoubleQuotes;
            } else if (ch == '\'') {
                state = State::InSingleQuotes;
            } else if (ch == '\\') {
                state = State::EscapeOutsideQuotes;
            } else if (ch == '(' || ch == ')' || ch == '\n') {
                // A comma must be followed by another word: "getblockhash(0,)" is refused.
                if (state == State::AfterComma) throw std::runtime_error("Invalid Syntax");
                if (state == State::InWord) {
                    // A bracket behind a word makes that word a method name. If the frame already
                    // holds words, the name starts a nested call and needs a frame of its own; the
                    // first word, as in "getblock(", uses the frame already open. The depth is
                    // raised before add_word, so a name inside a sensitive call does not start a
                    // second range.
                    if (ch == '(' && !stack.empty() && stack.back().words != 0) {
                        if (sensitive_depth != 0) ++sensitive_depth;
                        stack.push();
                    }
                    // Happens when the outermost call has closed and a further word is followed
                    // directly by a bracket or the line end, as in "uptime() x".
                    if (stack.empty()) throw std::runtime_error("Invalid Syntax");
                    add_word(std::move(word));
                    // In a check add_word leaves the text in place, and after a move its content
                    // is unspecified. Without this the next word could be glued to the old one.
                    word.clear();
                    state = State::AfterBracket;
                }
                // The line end completes a call just as ")" does, which lets "getblockhash 0" work
                // without brackets.
                if ((ch == ')' || ch == '\n') && !stack.empty()) {
                    complete_call();
                    state = State::CallDone;
                    word.clear();
                }
            } else if (ch == ' ' || ch == ',' || ch == '\t') {
                // Two commas in a row are refused, while blanks around a single comma are free:
                // "a, b" and "a , b" both give two words.
                if (state == State::AfterComma && ch == ',') throw std::runtime_error("Invalid Syntax");
                if (state == State::InWord) {
                    add_word(std::move(word));
                    word.clear();
                }
                // Only a comma directly behind a word or an opening bracket is remembered. Behind
                // a nested call the state is already BetweenWords, so the comma in
                // "getblock(getblockhash(0),1)" passes as a plain separator.
                state = ch == ',' && (state == State::AfterBracket || state == State::InWord) ? State::AfterComma
                                                                                                : State::BetweenWords;
            } else {
                // The whole run of plain bytes at once.
                size_t end{pos + 1};
                while (end < line.size() && !WORD_BREAK[static_cast<unsigned char>(line[end])]) ++end;
                // The byte at pos is known to be plain here, so the run holds at least one byte
                // and the loop moves forward.
                word.append(line, pos, end - pos);
                state = State::InWord;
                pos = end;
                continue;
            }
            break;
        case State::InSingleQuotes:
            if (ch == '\'') {
                state = State::InWord;
            } else {
                // Backslashes have no special meaning in single quotes. An unclosed quote gives
                // npos, which the minimum turns into the line's end; end == pos then occurs only
                // at the added newline, and the state left behind makes the function return false.
                const size_t end{std::min(line.find('\'', pos), line.size())};
                if (end == pos) {
                    word += ch;
                } else {
                    word.append(line, pos, end - pos);
                    pos = end;
                    continue;
                }
            }
            break;
        case State::InDoubleQuotes:
            if (ch == '"') {
                state = State::InWord;
            } else if (ch == '\\') {
                state = State::EscapeInDoubleQuotes;
            } else {
                const size_t end{FindEither(line, pos, '"', '\\')};
                if (end == pos) {
                    word += ch;
                } else {
                    word.append(line, pos, end - pos);
                    pos = end;
                    continue;
                }
            }
            break;
        case State::EscapeOutsideQuotes:
            // Outside quotes the byte behind a backslash is taken literally, so an escaped space
            // joins two parts into one word.
            word += ch;
            state = State::InWord;
            break;
        case State::EscapeInDoubleQuotes:
            // Inside double quotes a backslash is special only before a quote or another
            // backslash. Before other bytes it is kept, so "C:\dir" arrives unchanged.
            if (ch != '"' && ch != '\\') word += '\\';
            word += ch;
            state = State::InDoubleQuotes;
            break;
        case State::CallDone:
        case State::InResultQuery:
            // Queries can be chained: in getblock(x)[tx][0] the first key picks the array and the
            // second its first element. A "[" inside a key starts the key again.
            if (ch == '[') {
                word.clear();
                state = State::InResultQuery;
            } else if (state == State::InResultQuery) {
                if (ch != ']') {
                    const size_t end{FindEither(line, pos, '[', ']')};
                    if (end == pos) {
                        word += ch;
                        break;
                    }
                    word.append(line, pos, end - pos);
                    pos = end;
                    continue;
                }
                // Empty square brackets leave the result as it is. A check has no result to look
                // into, so an unsuitable key shows up only when the line runs.
                if (!word.empty() && execute) {
                    UniValue element;
                    uint64_t index;
                    if (last_result.is_array()) {
                        if (!ParseIndex(word, index)) throw std::runtime_error("Invalid result query");
                        // An index past the end leaves element null instead of throwing: [5] on
                        // three entries reads "null". The comparison is made in 64 bits, so the
                        // cast behind it cannot cut off a larger number.
                        if (index < last_result.size()) element = last_result[static_cast<size_t>(index)];
                    } else if (last_result.is_object()) {
                        element = last_result.find_value(word);
                    } else {
                        throw std::runtime_error("Invalid result query");
                    }
                    // element is a copy, because the picked value lives inside the last_result
                    // that it replaces.
                    last_result = element;
                }
                state = State::CallDone;
            } else {
                // Any byte other than "[" ends the call here. Its text then becomes the caller's
                // result or, inside another call, one argument of that call.
                close_frame();
                if (!execute) {
                    // Nothing ran, so the result reads "null", which names
                    // no sensitive call.
                    if (stack.empty()) result = "null";
                    else ++stack.back().words;
                } else if (std::string value{ResultText(last_result)}; !value.empty()) {
                    // The text is added as one word whatever blanks or brackets it contains, since
                    // it is not parsed again. An empty text adds no argument and leaves `result`
                    // as it was.
                    if (stack.empty()) result = std::move(value);
                    else add_word(std::move(value));
                }
                word.clear();
                state = State::BetweenWords;
                // The same byte again, now between words.
                continue;
            }
            break;
        }
        ++pos;
    }

    if (filtered) {
        // A plain line ends in CallDone with its frame still open; closing it here records the
        // range of a sensitive call that reaches the line end.
        if (state == State::CallDone) close_frame();
        // Whatever the final state, a sensitive call still open hides the
        // rest of the line.
        if (sensitive_depth != 0) hidden.emplace_back(sensitive_start, length);
        *filtered = line;
        // Working from the back keeps the offsets of earlier ranges valid, as each replacement may
        // change the length. "walletpassphrase x 60" becomes "walletpassphrase(…)".
        for (auto range{hidden.rbegin()}; range != hidden.rend(); ++range) {
            // A range can end behind the added newline, one byte past the text, so both ends are
            // clamped.
            const size_t begin{std::min(range->first, filtered->size())};
            const size_t end{std::min(range->second, filtered->size())};
            filtered->replace(begin, end - begin, "(\xE2\x80\xA6)");
        }
    }

    // A call completed by the line end stops in CallDone and gets its result here. In
    // "getblockhash(0)" the bracket completes the call earlier, so the line end has already closed
    // the frame and stored the result.
    switch (state) {
    case State::CallDone:
        result = ResultText(last_result);
        return true;
    case State::BetweenWords:
    case State::InWord:
        return true;
    default:
        return false;
    }
}

namespace {

constexpr int CONSOLE_HISTORY{50};
constexpr int INITIAL_TRAFFIC_GRAPH_MINS{30};
constexpr int INPUT_LIMIT{16 * 1024 * 1024};
// A pair of limits in points and not a size: width is the smallest and height the largest font
// that setFontSize() accepts.
const QSize FONT_RANGE{4, 40};
const char SETTINGS_FONT_SIZE[]{"consoleFontSize"};

// Each url must equal a name returned by categoryClassName(): message() uses that name as image
// source, and registerCategoryImages() stores the picture under it.
const struct {
    const char* url;
    const char* source;
} ICON_MAPPING[]{
    {"cmd-request", ":/icons/tx_input"},
    {"cmd-reply", ":/icons/tx_output"},
    {"cmd-error", ":/icons/tx_output"},
    {"misc", ":/icons/tx_inout"},
};

// The name serves both as the style sheet class of a row's text and as the source of its icon.
// Categories not listed share "misc".
QString categoryClassName(int category)
{
    switch (category) {
    case RPCConsole::CMD_REQUEST: return "cmd-request";
    case RPCConsole::CMD_REPLY: return "cmd-reply";
    case RPCConsole::CMD_ERROR: return "cmd-error";
    default: return "misc";
    }
}

// The reply row of an error raised while a line is evaluated.
QString ErrorText(const UniValue& error)
{
    // An object without an integer code or a string message makes the getters throw, and its raw
    // JSON is shown instead. With code -8 and message "bad height" the row reads "bad height (code
    // -8)".
    try {
        const int code{error.find_value("code").get_int<int>()};
        const std::string message{error.find_value("message").get_str()};
        return QString::fromStdString(message) + " (code " + QString::number(code) + ")";
    } catch (const std::exception&) {
        return QString::fromStdString(error.write());
    }
}

// Error rows of a line that calls a sensitive method never repeat the text
// of an argument that failed to convert.
QString EvaluationErrorText(const std::exception& e, bool sensitive)
{
    const std::string message{e.what()};
    // The match depends on the wording of the conversion error; if that wording changes, this
    // prefix must change with it, or the argument's text would appear in the view.
    if (sensitive && message.starts_with("Error parsing JSON")) return "Error: Error parsing JSON";
    return "Error: " + QString::fromStdString(message);
}

// Does a dry run with the filter on and compares: the text differs from the input only where
// something was replaced. No node is needed, as nothing is executed.
bool HoldsSensitiveCall(const std::string& line)
{
    std::string result, filtered;
    try {
        RPCConsole::evaluateCommandLine(nullptr, result, line, false, &filtered);
    } catch (const std::exception&) {
        // A line that fails its check is treated as sensitive.
        return true;
    }
    return filtered != line && filtered + "\n" != line;
}

// Pads the displayed id with trailing blanks. The model's data is untouched, so
// disconnectSelectedNode() still reads a plain number from it.
class PeerIdViewDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        return QStyledItemDelegate::displayText(value, locale) + "   ";
    }
};

// Makes a value field that reads N/A until it is filled. detailValue() finds peer fields by the
// object name given here, and plain text format keeps strings that a peer reports, such as its
// user agent, from being read as markup.
QLabel* ValueLabel(QWidget* parent, const char* name, bool wrap = false)
{
    auto* label{new QLabel(QObject::tr("N/A"), parent)};
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setCursor(Qt::IBeamCursor);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(wrap);
    // A path's longest unbreakable run must not set the window's minimum width:
    // take the column's width and wrap within it.
    if (wrap) label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

QLabel* Heading(QWidget* parent, const QString& text)
{
    auto* label{new QLabel(text, parent)};
    QFont font{label->font()};
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Items go in without escaping, so they must already be valid rich text.
QString HtmlList(const QStringList& items) { return "<ul><li>" + items.join("</li><li>") + "</li></ul>"; }

} // namespace

// Runs in the worker thread's event loop, so a slow call does not block the GUI. Each branch ends
// with one reply; replyArrived() needs it to let the next line in.
void RPCExecutor::request(const QString& command, const QString& wallet_name)
{
    const std::string line{command.toStdString() + "\n"};
    // Answered before any parsing and only for this exact text; "help-console()" would go to the
    // parser like other lines.
    if (line == "help-console\n") {
        Q_EMIT reply(RPCConsole::CMD_REPLY,
                     QString("\n"
                             "This console accepts RPC commands using the standard syntax.\n"
                             "   example:    getblockhash 0\n\n"
                             "This console can also accept RPC commands using the parenthesized syntax.\n"
                             "   example:    getblockhash(0)\n\n"
                             "Commands may be nested when specified with the parenthesized syntax.\n"
                             "   example:    getblock(getblockhash(0) 1)\n\n"
                             "A space or a comma can be used to delimit arguments for either syntax.\n"
                             "   example:    getblockhash 0\n"
                             "               getblockhash,0\n\n"
                             "Named results can be queried with a non-quoted key string in brackets using the "
                             "parenthesized syntax.\n"
                             "   example:    getblock(getblockhash(0) 1)[tx]\n\n"
                             "Results without keys can be queried with an integer in brackets using the "
                             "parenthesized syntax.\n"
                             "   example:    getblock(getblockhash(0),1)[tx][0]\n\n"));
        return;
    }
    try {
        std::string result;
        if (!RPCConsole::evaluateCommandLine(&m_node, result, line, true, nullptr, wallet_name)) {
            Q_EMIT reply(RPCConsole::CMD_ERROR, QString("Parse error: unbalanced ' or \""));
            return;
        }
        Q_EMIT reply(RPCConsole::CMD_REPLY, QString::fromStdString(result));
    } catch (const UniValue& error) {
        Q_EMIT reply(RPCConsole::CMD_ERROR, ErrorText(error));
    } catch (const std::exception& e) {
        // The line is parsed a second time only on this path, to decide whether the error may be
        // shown in full.
        Q_EMIT reply(RPCConsole::CMD_ERROR, EvaluationErrorText(e, HoldsSensitiveCall(line)));
    }
}

// The order of steps matters. The form comes first because the rest configures its widgets;
// shortcuts and font size must be set before clear(), which writes them into the welcome text and
// the style sheet.
RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent),
      m_texts{tr("Yes"), tr("No"), tr("To"), tr("From"), tr("Ban for"), tr("N/A"), tr("Unknown")},
      m_node{node}, m_platform_style{platform_style}
{
    buildForm();

    QSettings settings;
    if (windowMode()) {
        // restoreGeometry() fails on a missing or unusable value; the window is then moved so that
        // its centre meets that of the primary screen.
        if (!restoreGeometry(settings.value("RPCConsoleWindowGeometry").toByteArray())) {
            move(QGuiApplication::primaryScreen()->availableGeometry().center() - frameGeometry().center());
        }
        splitter->restoreState(settings.value("RPCConsoleWindowPeersTabSplitterSizes").toByteArray());
    } else {
        splitter->restoreState(settings.value("RPCConsoleWidgetPeersTabSplitterSizes").toByteArray());
    }
    // Only kept as bytes for now: the tables get their columns together with their models, so
    // setClientModel() applies these states.
    m_peer_header_state = settings.value("PeersTabPeerHeaderState").toByteArray();
    m_ban_header_state = settings.value("PeersTabBanlistHeaderState").toByteArray();

    // A non-breaking hyphen, so that a tooltip does not wrap between the dash and the name of an
    // option.
    const QString hyphen{QChar(0x2011)};
    peerConnectionTypeLabel->setToolTip(peerConnectionTypeLabel->toolTip().arg(HtmlList({
        tr("Inbound: initiated by peer"),
        tr("Outbound Full Relay: default"),
        tr("Outbound Block Relay: does not relay transactions or addresses"),
        tr("Outbound Manual: added using RPC %1 or %2/%3 configuration options")
            .arg("addnode")
            .arg(hyphen + "addnode")
            .arg(hyphen + "connect"),
        tr("Outbound Feeler: short-lived, for testing addresses"),
        tr("Outbound Address Fetch: short-lived, for soliciting addresses"),
        tr("Private broadcast: short-lived, for broadcasting privacy-sensitive transactions"),
    })));
    peerTransportTypeLabel->setToolTip(peerTransportTypeLabel->toolTip().arg(HtmlList({
        tr("detecting: peer could be v1 or v2"),
        tr("v1: unencrypted, plaintext transport protocol"),
        tr("v2: BIP324 encrypted transport protocol"),
    })));
    const QString dash{" " + QString(QChar(0x2013)) + " "};
    // The High Bandwidth field is filled from the same m_texts strings in updateDetailWidget(), so
    // legend and field agree after translation.
    peerHighBandwidthLabel->setToolTip(peerHighBandwidthLabel->toolTip().arg(HtmlList({
        "\"" + m_texts.to + "\"" + dash + tr("we selected the peer for high bandwidth relay"),
        "\"" + m_texts.from + "\"" + dash + tr("the peer selected us for high bandwidth relay"),
        "\"" + m_texts.no + "\"" + dash + tr("no high bandwidth relay selected"),
    })));
    dataDir->setToolTip(dataDir->toolTip().arg(hyphen + "datadir"));
    blocksDir->setToolTip(blocksDir->toolTip().arg(hyphen + "blocksdir"));
    openDebugLogfileButton->setToolTip(openDebugLogfileButton->toolTip().arg(PACKAGE_NAME));

    if (m_platform_style->getImagesOnButtons()) {
        openDebugLogfileButton->setIcon(m_platform_style->SingleColorIcon(":/icons/export"));
    }
    clearButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
    fontBiggerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontbigger"));
    fontSmallerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontsmaller"));
    promptIcon->setIcon(m_platform_style->SingleColorIcon(":/icons/prompticon"));
    fontBiggerButton->setShortcut(tr("Ctrl++"));
    // A second shortcut for layouts where plus is the shifted equals key; the same holds for minus
    // and underscore below.
    GUIUtil::AddButtonShortcut(fontBiggerButton, tr("Ctrl+="));
    fontSmallerButton->setShortcut(tr("Ctrl+-"));
    GUIUtil::AddButtonShortcut(fontSmallerButton, tr("Ctrl+_"));
    clearButton->setShortcut(QKeySequence(tr("Ctrl+L")));

    lineEdit->installEventFilter(this);
    // The default limit of QLineEdit is 32767 characters, which a long argument such as a raw
    // transaction in hex can exceed.
    lineEdit->setMaxLength(INPUT_LIMIT);
    messagesWidget->installEventFilter(this);
    // The lambda drops the signal's checked flag, which would otherwise be passed on as
    // keep_prompt.
    connect(clearButton, &QAbstractButton::clicked, this, [this] { clear(); });
    connect(fontBiggerButton, &QAbstractButton::clicked, this, &RPCConsole::fontBigger);
    connect(fontSmallerButton, &QAbstractButton::clicked, this, &RPCConsole::fontSmaller);
    connect(hidePeersDetailButton, &QAbstractButton::clicked, this, &RPCConsole::clearSelectedNode);
    connect(btnClearTrafficGraph, &QAbstractButton::clicked, trafficGraph, &TrafficGraphWidget::clear);

    WalletSelector->setVisible(false);
    WalletSelectorLabel->setVisible(false);

    // The slider got its initial value before its slot was connected, so the range is applied by
    // hand. Both must agree: 6 steps of 5 minutes make 30.
    setTrafficGraphRange(INITIAL_TRAFFIC_GRAPH_MINS);
    updateDetailWidget();

    m_console_font_size = settings.value(SETTINGS_FONT_SIZE, QFont().pointSize()).toInt();
    clear();

    GUIUtil::handleCloseWindowShortcut(this);
    updateWindowTitle();
}

RPCConsole::~RPCConsole()
{
    QSettings settings;
    if (windowMode()) {
        settings.setValue("RPCConsoleWindowGeometry", saveGeometry());
        settings.setValue("RPCConsoleWindowPeersTabSplitterSizes", splitter->saveState());
    } else {
        settings.setValue("RPCConsoleWidgetPeersTabSplitterSizes", splitter->saveState());
    }
    // Written from the members and not from the tables. hideEvent() updates them; if the window
    // was not hidden, the states read at startup are written back.
    settings.setValue("PeersTabPeerHeaderState", m_peer_header_state);
    settings.setValue("PeersTabBanlistHeaderState", m_ban_header_state);
    // A QThread must not be destroyed while running. quit() takes effect once the request in
    // progress returns, and wait() returns at once if the thread has already stopped or was not
    // started.
    m_thread.quit();
    m_thread.wait();
}

// Decides which settings keys are used, whether geometry is stored and whether alerts are shown
// here. Constructor and destructor both ask, so a different answer in between would save the
// layout under the other key.
bool RPCConsole::windowMode() const { return WalletModel::isWalletEnabled(); }

// Creates the widgets under the object names that later lookups depend on. Tabs must be added in
// the order of TabTypes, since setTabFocus() uses the enum value as tab index. Tooltips that
// contain %1 are completed by the constructor.
void RPCConsole::buildForm()
{
    resize(740, 430);
    setWindowTitle(tr("Node window"));
    auto* layout{new QVBoxLayout(this)};

    label_alerts = new QLabel(this);
    label_alerts->setObjectName("label_alerts");
    label_alerts->setVisible(false);
    label_alerts->setWordWrap(true);
    label_alerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_alerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 "
                                "#F0D0A0, stop:1 #F8D488); color:#000000; }");
    layout->addWidget(label_alerts);

    tabWidget = new QTabWidget(this);
    tabWidget->setObjectName("tabWidget");
    layout->addWidget(tabWidget);

    // Information.
    auto* tab_info{new QWidget};
    tab_info->setObjectName("tab_info");
    auto* info{new QGridLayout(tab_info)};
    const auto row{[&](int r, const QString& caption, QLabel* value) {
        info->addWidget(new QLabel(caption, tab_info), r, 0);
        info->addWidget(value, r, 1);
    }};
    info->addWidget(Heading(tab_info, tr("General")), 0, 0);
    row(1, tr("Client version"), clientVersion = ValueLabel(tab_info, "clientVersion"));
    row(2, tr("User Agent"), clientUserAgent = ValueLabel(tab_info, "clientUserAgent"));
    row(3, tr("Datadir"), dataDir = ValueLabel(tab_info, "dataDir", true));
    row(4, tr("Blocksdir"), blocksDir = ValueLabel(tab_info, "blocksDir", true));
    row(5, tr("Startup time"), startupTime = ValueLabel(tab_info, "startupTime"));
    info->addWidget(Heading(tab_info, tr("Network")), 6, 0);
    row(7, tr("Name"), networkName = ValueLabel(tab_info, "networkName"));
    row(8, tr("Number of connections"), numberOfConnections = ValueLabel(tab_info, "numberOfConnections"));
    row(9, tr("Local Addresses"), localAddresses = ValueLabel(tab_info, "localAddresses", true));
    info->addWidget(Heading(tab_info, tr("Block chain")), 10, 0);
    row(11, tr("Current block height"), numberOfBlocks = ValueLabel(tab_info, "numberOfBlocks"));
    row(12, tr("Last block time"), lastBlockTime = ValueLabel(tab_info, "lastBlockTime"));
    info->addWidget(Heading(tab_info, tr("Memory Pool")), 13, 0);
    row(14, tr("Current number of transactions"), mempoolNumberTxs = ValueLabel(tab_info, "mempoolNumberTxs"));
    row(15, tr("Memory usage"), mempoolSize = ValueLabel(tab_info, "mempoolSize"));
    info->addWidget(Heading(tab_info, tr("Debug log file")), 13, 2);
    openDebugLogfileButton = new QPushButton(tr("&Open"), tab_info);
    openDebugLogfileButton->setObjectName("openDebugLogfileButton");
    info->addWidget(openDebugLogfileButton, 14, 2);
    info->setColumnStretch(1, 1);
    info->setRowStretch(16, 1);
    dataDir->setToolTip(tr("To specify a non-default location of the data directory use the '%1' option."));
    blocksDir->setToolTip(tr("To specify a non-default location of the blocks directory use the '%1' option."));
    localAddresses->setToolTip(
        tr("Network addresses that your Veltrix node is currently using to communicate with other nodes."));
    openDebugLogfileButton->setToolTip(
        tr("Open the %1 debug log file from the current data directory. This can take a few seconds for large log "
           "files."));
    tabWidget->addTab(tab_info, tabTitle(TabTypes::INFO));

    // Console.
    auto* tab_console{new QWidget};
    tab_console->setObjectName("tab_console");
    auto* console{new QVBoxLayout(tab_console)};
    auto* controls{new QHBoxLayout};
    WalletSelectorLabel = new QLabel(tr("Wallet: "), tab_console);
    WalletSelectorLabel->setObjectName("WalletSelectorLabel");
    WalletSelector = new QComboBox(tab_console);
    WalletSelector->setObjectName("WalletSelector");
    // Stands for running without a wallet. It carries no data, so currentData() yields a null
    // WalletModel pointer, and it makes count() one more than the number of wallets.
    WalletSelector->addItem(tr("(none)"));
    controls->addWidget(WalletSelectorLabel);
    controls->addWidget(WalletSelector);
    controls->addStretch(1);
    const auto tool{[&](const char* name, const QString& tip) {
        auto* b{new QToolButton(tab_console)};
        b->setObjectName(name);
        b->setToolTip(tip);
        b->setIconSize(QSize(22, 22));
        controls->addWidget(b);
        return b;
    }};
    fontSmallerButton = tool("fontSmallerButton", tr("Decrease font size"));
    fontBiggerButton = tool("fontBiggerButton", tr("Increase font size"));
    clearButton = tool("clearButton", tr("Clear console"));
    console->addLayout(controls);
    auto* output{new PlainCopyTextEdit(tab_console)};
    output->setObjectName("messagesWidget");
    output->setReadOnly(true);
    output->setMinimumHeight(100);
    messagesWidget = output;
    console->addWidget(messagesWidget, 1);
    auto* entry{new QHBoxLayout};
    promptIcon = new QPushButton(tab_console);
    promptIcon->setObjectName("promptIcon");
    promptIcon->setFlat(true);
    promptIcon->setEnabled(false);
    promptIcon->setMaximumSize(16, 24);
    promptIcon->setIconSize(QSize(14, 14));
    lineEdit = new QLineEdit(tab_console);
    lineEdit->setObjectName("lineEdit");
    // Disabled until startExecutor() has created a worker that can take lines.
    lineEdit->setEnabled(false);
    entry->addWidget(promptIcon);
    entry->addWidget(lineEdit);
    console->addLayout(entry);
    tabWidget->addTab(tab_console, tabTitle(TabTypes::CONSOLE));

    // Network traffic.
    auto* tab_nettraffic{new QWidget};
    tab_nettraffic->setObjectName("tab_nettraffic");
    auto* traffic{new QHBoxLayout(tab_nettraffic)};
    auto* graph_side{new QVBoxLayout};
    trafficGraph = new TrafficGraphWidget(tab_nettraffic);
    trafficGraph->setObjectName("trafficGraph");
    trafficGraph->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    graph_side->addWidget(trafficGraph, 1);
    auto* range_row{new QHBoxLayout};
    sldGraphRange = new QSlider(Qt::Horizontal, tab_nettraffic);
    sldGraphRange->setObjectName("sldGraphRange");
    // One step is 5 minutes, so the range runs from 5 minutes to 288 * 5 = 1440 minutes, a day,
    // and a page step of 12 is an hour.
    sldGraphRange->setRange(1, 288);
    sldGraphRange->setPageStep(12);
    sldGraphRange->setValue(6);
    lblGraphRange = new QLabel(tab_nettraffic);
    lblGraphRange->setObjectName("lblGraphRange");
    lblGraphRange->setAlignment(Qt::AlignCenter);
    lblGraphRange->setMinimumWidth(100);
    btnClearTrafficGraph = new QPushButton(tr("&Reset"), tab_nettraffic);
    btnClearTrafficGraph->setObjectName("btnClearTrafficGraph");
    range_row->addWidget(sldGraphRange, 1);
    range_row->addWidget(lblGraphRange);
    range_row->addWidget(btnClearTrafficGraph);
    graph_side->addLayout(range_row);
    traffic->addLayout(graph_side, 1);
    auto* totals{new QGroupBox(tr("Totals"), tab_nettraffic)};
    auto* totals_grid{new QGridLayout(totals)};
    const auto total_row{[&](int r, const QColor& colour, const QString& caption, const char* name) {
        auto* rule{new QFrame(totals)};
        rule->setFrameShape(QFrame::HLine);
        rule->setFixedSize(10, 3);
        rule->setStyleSheet(QString("background-color: %1;").arg(colour.name()));
        totals_grid->addWidget(rule, r, 0);
        totals_grid->addWidget(new QLabel(caption, totals), r, 1);
        auto* value{new QLabel(totals)};
        value->setObjectName(name);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(50);
        totals_grid->addWidget(value, r, 2);
        return value;
    }};
    lblBytesIn = total_row(0, QColor(0, 255, 0), tr("Received"), "lblBytesIn");
    lblBytesOut = total_row(1, QColor(255, 0, 0), tr("Sent"), "lblBytesOut");
    totals_grid->setRowStretch(2, 1);
    traffic->addWidget(totals);
    tabWidget->addTab(tab_nettraffic, tabTitle(TabTypes::GRAPH));

    // Peers.
    auto* tab_peers{new QWidget};
    tab_peers->setObjectName("tab_peers");
    auto* peers{new QHBoxLayout(tab_peers)};
    splitter = new QSplitter(Qt::Horizontal, tab_peers);
    splitter->setObjectName("splitter");
    splitter->setChildrenCollapsible(false);
    peers->addWidget(splitter);
    auto* widget_1{new QWidget(splitter)};
    widget_1->setObjectName("widget_1");
    widget_1->setMinimumWidth(400);
    auto* left{new QVBoxLayout(widget_1)};
    peerWidget = new QTableView(widget_1);
    peerWidget->setObjectName("peerWidget");
    peerWidget->setSortingEnabled(true);
    peerWidget->setWordWrap(false);
    left->addWidget(peerWidget, 2);
    banHeading = new QLabel(tr("Banned peers"), widget_1);
    banHeading->setObjectName("banHeading");
    QFont ban_font{banHeading->font()};
    ban_font.setPointSize(12);
    banHeading->setFont(ban_font);
    banHeading->setFixedHeight(32);
    left->addWidget(banHeading);
    banlistWidget = new QTableView(widget_1);
    banlistWidget->setObjectName("banlistWidget");
    banlistWidget->setSortingEnabled(true);
    left->addWidget(banlistWidget, 1);
    peersTabRightPanel = new QWidget(splitter);
    peersTabRightPanel->setObjectName("peersTabRightPanel");
    peersTabRightPanel->setMinimumWidth(300);
    auto* right{new QVBoxLayout(peersTabRightPanel)};
    // The panel sits at its minimum width in a window of the initial size:
    // side margins would take the room its longer values need.
    right->setContentsMargins(0, right->contentsMargins().top(), 0, right->contentsMargins().bottom());
    auto* heading_row{new QHBoxLayout};
    peerHeading = new QLabel(tr("Select a peer to view detailed information."), peersTabRightPanel);
    peerHeading->setObjectName("peerHeading");
    QFont heading_font{peerHeading->font()};
    heading_font.setPointSize(10);
    peerHeading->setFont(heading_font);
    peerHeading->setWordWrap(true);
    peerHeading->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hidePeersDetailButton = new QToolButton(peersTabRightPanel);
    hidePeersDetailButton->setObjectName("hidePeersDetailButton");
    hidePeersDetailButton->setFixedSize(32, 32);
    hidePeersDetailButton->setIcon(QIcon(":/icons/remove"));
    hidePeersDetailButton->setToolTip(tr("Hide Peers Detail"));
    hidePeersDetailButton->setShortcut(QKeySequence(tr("Ctrl+X")));
    heading_row->addWidget(peerHeading, 1);
    heading_row->addWidget(hidePeersDetailButton, 0, Qt::AlignTop);
    right->addLayout(heading_row);
    auto* scroll{new QScrollArea(peersTabRightPanel)};
    scroll->setWidgetResizable(true);
    // Has no parent until the scroll area takes ownership through setWidget().
    detailWidget = new QWidget;
    detailWidget->setObjectName("detailWidget");
    auto* grid{new QGridLayout(detailWidget)};
    grid->setContentsMargins(6, 6, 6, 6);
    struct DetailRow {
        const char* caption;
        const char* caption_name;
        const char* tip;
        const char* value;
    };
    // The value names are looked up as strings, so renaming one here means renaming it in
    // updateDetailWidget() too. QT_TR_NOOP only marks a text for translation; the lookup happens
    // through tr() in the loop.
    const DetailRow detail_rows[]{
        {QT_TR_NOOP("Permissions"), nullptr, nullptr, "peerPermissions"},
        {QT_TR_NOOP("Direction/Type"), "peerConnectionTypeLabel",
         QT_TR_NOOP("The direction and type of peer connection: %1"), "peerConnectionType"},
        {QT_TR_NOOP("Transport"), "peerTransportTypeLabel", QT_TR_NOOP("The transport layer version: %1"),
         "peerTransportType"},
        {QT_TR_NOOP("Session ID"), "peerSessionIdLabel", QT_TR_NOOP("The BIP324 session ID string in hex."),
         "peerSessionId"},
        {QT_TR_NOOP("Network"), "peerNetworkLabel",
         QT_TR_NOOP("The network protocol this peer is connected through: IPv4, IPv6, Onion, I2P, or CJDNS."),
         "peerNetwork"},
        {QT_TR_NOOP("Version"), nullptr, nullptr, "peerVersion"},
        {QT_TR_NOOP("User Agent"), nullptr, nullptr, "peerSubversion"},
        {QT_TR_NOOP("Services"), nullptr, nullptr, "peerServices"},
        {QT_TR_NOOP("Transaction Relay"), "peerRelayTxesLabel", QT_TR_NOOP("Whether we relay transactions to this peer."),
         "peerRelayTxes"},
        {QT_TR_NOOP("High Bandwidth"), "peerHighBandwidthLabel",
         QT_TR_NOOP("High bandwidth BIP152 compact block relay: %1"), "peerHighBandwidth"},
        {QT_TR_NOOP("Synced Headers"), nullptr, nullptr, "peerSyncHeight"},
        {QT_TR_NOOP("Synced Blocks"), nullptr, nullptr, "peerCommonHeight"},
        {QT_TR_NOOP("Connection Time"), nullptr, nullptr, "peerConnTime"},
        {QT_TR_NOOP("Last Block"), "peerLastBlockLabel",
         QT_TR_NOOP("Elapsed time since a novel block passing initial validity checks was received from this peer."),
         "peerLastBlock"},
        {QT_TR_NOOP("Last Transaction"), "peerLastTxLabel",
         QT_TR_NOOP("Elapsed time since a novel transaction accepted into our mempool was received from this peer."),
         "peerLastTx"},
        {QT_TR_NOOP("Last Send"), nullptr, nullptr, "peerLastSend"},
        {QT_TR_NOOP("Last Receive"), nullptr, nullptr, "peerLastRecv"},
        {QT_TR_NOOP("Sent"), nullptr, nullptr, "peerBytesSent"},
        {QT_TR_NOOP("Received"), nullptr, nullptr, "peerBytesRecv"},
        {QT_TR_NOOP("Ping Time"), nullptr, nullptr, "peerPingTime"},
        {QT_TR_NOOP("Ping Wait"), "peerPingWaitLabel", QT_TR_NOOP("The duration of a currently outstanding ping."),
         "peerPingWait"},
        {QT_TR_NOOP("Min Ping"), "peerMinPingLabel", nullptr, "peerMinPing"},
        {QT_TR_NOOP("Time Offset"), "label_timeoffset", nullptr, "timeoffset"},
        {QT_TR_NOOP("Mapped AS"), "peerMappedASLabel",
         QT_TR_NOOP("The mapped Autonomous System used for diversifying peer selection."), "peerMappedAS"},
        {QT_TR_NOOP("Address Relay"), "peerAddrRelayEnabledLabel", QT_TR_NOOP("Whether we relay addresses to this peer."),
         "peerAddrRelayEnabled"},
        {QT_TR_NOOP("Addresses Processed"), "peerAddrProcessedLabel",
         QT_TR_NOOP("The total number of addresses received from this peer that were processed (excludes addresses "
                    "that were dropped due to rate-limiting)."),
         "peerAddrProcessed"},
        {QT_TR_NOOP("Addresses Rate-Limited"), "peerAddrRateLimitedLabel",
         QT_TR_NOOP("The total number of addresses received from this peer that were dropped (not processed) due to "
                    "rate-limiting."),
         "peerAddrRateLimited"},
    };
    int r{0};
    for (const DetailRow& d : detail_rows) {
        auto* caption{new QLabel(tr(d.caption), detailWidget)};
        if (d.caption_name) caption->setObjectName(d.caption_name);
        if (d.tip) caption->setToolTip(tr(d.tip));
        grid->addWidget(caption, r, 0);
        grid->addWidget(ValueLabel(detailWidget, d.value, std::string_view{d.value} == "peerServices"), r, 1);
        ++r;
    }
    grid->setRowStretch(r, 1);
    grid->setColumnStretch(1, 1);
    // These captions are needed again: three get their tooltips completed, and the session ID
    // caption is hidden together with its value.
    peerSessionIdLabel = detailWidget->findChild<QLabel*>("peerSessionIdLabel");
    peerConnectionTypeLabel = detailWidget->findChild<QLabel*>("peerConnectionTypeLabel");
    peerTransportTypeLabel = detailWidget->findChild<QLabel*>("peerTransportTypeLabel");
    peerHighBandwidthLabel = detailWidget->findChild<QLabel*>("peerHighBandwidthLabel");
    scroll->setWidget(detailWidget);
    right->addWidget(scroll, 1);
    tabWidget->addTab(tab_peers, tabTitle(TabTypes::PEERS));

    tabWidget->setCurrentIndex(0);
    // Connects slots named on_<object>_<signal>, such as on_lineEdit_returnPressed, by object
    // name. It has to run after the widgets exist, and renaming an object or its slot breaks the
    // link without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// Searches by object name on each call. A name that is not in the table of rows fails the Assert
// instead of yielding a null label.
QLabel* RPCConsole::detailValue(const char* name) const { return Assert(detailWidget->findChild<QLabel*>(name)); }

QString RPCConsole::tabTitle(TabTypes tab_type) const
{
    // There is no default case, so the compiler can warn when a new tab type has no title.
    switch (tab_type) {
    case TabTypes::INFO: return tr("&Information");
    case TabTypes::CONSOLE: return tr("&Console");
    case TabTypes::GRAPH: return tr("&Network Traffic");
    case TabTypes::PEERS: return tr("&Peers");
    }
    assert(false);
    return {};
}

QKeySequence RPCConsole::tabShortcut(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::INFO: return QKeySequence(tr("Ctrl+I"));
    case TabTypes::CONSOLE: return QKeySequence(tr("Ctrl+T"));
    case TabTypes::GRAPH: return QKeySequence(tr("Ctrl+N"));
    case TabTypes::PEERS: return QKeySequence(tr("Ctrl+P"));
    }
    assert(false);
    return {};
}

// Sees key presses for the input line, the completer's popup and the output before those widgets
// do. Returning true withholds the key from the widget it was meant for.
bool RPCConsole::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        const int key{key_event->key()};
        const Qt::KeyboardModifiers mod{key_event->modifiers()};
        if (obj == lineEdit) {
            switch (key) {
            case Qt::Key_Up: browseHistory(-1); return true;
            case Qt::Key_Down: browseHistory(1); return true;
            case Qt::Key_PageUp:
            // Scrolls the output while the focus stays in the input line. The forwarded key passes
            // through this filter again but carries no text, so it is not sent back.
            case Qt::Key_PageDown: QApplication::sendEvent(messagesWidget, key_event); return true;
            default: break;
            }
        } else if (m_autocompleter && obj == m_autocompleter->popup()) {
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Enter goes to the input line first, so the line is submitted directly even while
                // suggestions are open; after that the popup is closed.
                QApplication::sendEvent(lineEdit, key_event);
                m_autocompleter->popup()->hide();
                return true;
            }
        } else if (obj == messagesWidget) {
            // Typing or pasting in the output goes to the input line.
            if ((mod == Qt::NoModifier && !key_event->text().isEmpty() && key != Qt::Key_Tab) ||
                (mod == Qt::ControlModifier && key == Qt::Key_V) || (mod == Qt::ShiftModifier && key == Qt::Key_Insert)) {
                // The focus moves along with the key, so further typing reaches the input line by
                // itself.
                lineEdit->setFocus(Qt::OtherFocusReason);
                QApplication::sendEvent(lineEdit, key_event);
                return true;
            }
        }
    }
    return QWidget::eventFilter(obj, event);
}

// With a model, fills the tabs, connects the signals that keep them current and starts the
// executor; a null model stops the worker thread. Menus, completer, executor and connections are
// made anew for each model passed, so the set-up is meant to happen once.
void RPCConsole::setClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date,
                                double verification_progress)
{
    m_client_model = model;
    if (model && !windowMode()) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->getStatusBarWarnings());
    }
    trafficGraph->setClientModel(model);
    if (model && model->getPeerTableModel() && model->getBanTableModel()) {
        // The signals report only later changes, so the present values are shown by hand before
        // each is connected.
        setNumConnections(model->getNumConnections());
        connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);
        setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date), verification_progress,
                     SyncType::BlockSync);
        connect(model, &ClientModel::numBlocksChanged, this, &RPCConsole::setNumBlocks);
        updateNetworkState();
        connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);
        interfaces::Node& node{model->node()};
        updateTrafficStats(static_cast<quint64>(node.getTotalBytesRecv()), static_cast<quint64>(node.getTotalBytesSent()));
        connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);
        // No first value is set for these fields; they read N/A until this signal arrives.
        connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

        peerWidget->setModel(model->peerTableSortProxy());
        peerWidget->verticalHeader()->hide();
        peerWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
        // Several peers can be disconnected or banned in one step, while the detail panel appears
        // only when exactly one is selected.
        peerWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
        peerWidget->setContextMenuPolicy(Qt::CustomContextMenu);
        // restoreState() returns false for an empty or unusable state, for instance on the first
        // start; the widths below are the defaults for that case.
        if (!peerWidget->horizontalHeader()->restoreState(m_peer_header_state)) {
            peerWidget->setColumnWidth(PeerTableModel::Address, 200);
            peerWidget->setColumnWidth(PeerTableModel::UserAgent, 150);
            peerWidget->setColumnWidth(PeerTableModel::Ping, 80);
        }
        peerWidget->horizontalHeader()->setSectionResizeMode(PeerTableModel::Age, QHeaderView::ResizeToContents);
        peerWidget->horizontalHeader()->setStretchLastSection(true);
        peerWidget->setItemDelegateForColumn(PeerTableModel::Peer, new PeerIdViewDelegate(this));

        m_peers_menu = new QMenu(this);
        m_peers_menu->addAction(tr("&Copy address"), [this] {
            GUIUtil::copyEntryData(peerWidget, PeerTableModel::Address, Qt::DisplayRole);
        });
        m_peers_menu->addSeparator();
        m_peers_menu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
        // Ban times are in seconds: 3600, 86400, 604800 and 31536000 for the four entries.
        m_peers_menu->addAction(m_texts.ban_for + " " + tr("1 &hour"), [this] { banSelectedNode(60 * 60); });
        m_peers_menu->addAction(m_texts.ban_for + " " + tr("1 d&ay"), [this] { banSelectedNode(60 * 60 * 24); });
        m_peers_menu->addAction(m_texts.ban_for + " " + tr("1 &week"), [this] { banSelectedNode(60 * 60 * 24 * 7); });
        m_peers_menu->addAction(m_texts.ban_for + " " + tr("1 &year"), [this] { banSelectedNode(60 * 60 * 24 * 365); });
        connect(peerWidget, &QTableView::customContextMenuRequested, this, &RPCConsole::showPeersTableContextMenu);
        // setModel() gives the view a new selection model, so this connection has to come after
        // it.
        connect(peerWidget->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &RPCConsole::updateDetailWidget);
        // Changes in the peer table redraw the details, so elapsed times move on while a peer
        // stays selected.
        connect(model->getPeerTableModel(), &QAbstractItemModel::dataChanged, this, &RPCConsole::updateDetailWidget);

        banlistWidget->setModel(model->getBanTableModel());
        banlistWidget->verticalHeader()->hide();
        banlistWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
        banlistWidget->setSelectionMode(QAbstractItemView::SingleSelection);
        banlistWidget->setContextMenuPolicy(Qt::CustomContextMenu);
        if (!banlistWidget->horizontalHeader()->restoreState(m_ban_header_state)) {
            banlistWidget->setColumnWidth(BanTableModel::Address, 200);
            banlistWidget->setColumnWidth(BanTableModel::BannedUntil, 250);
        }
        banlistWidget->horizontalHeader()->setSectionResizeMode(BanTableModel::Address, QHeaderView::ResizeToContents);
        banlistWidget->horizontalHeader()->setStretchLastSection(true);
        m_bans_menu = new QMenu(this);
        m_bans_menu->addAction(tr("&Copy IP/Netmask"), [this] {
            GUIUtil::copyEntryData(banlistWidget, BanTableModel::Address, Qt::DisplayRole);
        });
        m_bans_menu->addSeparator();
        m_bans_menu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);
        connect(banlistWidget, &QTableView::customContextMenuRequested, this, &RPCConsole::showBanTableContextMenu);
        // Clicking a ban drops the peer selection, which also closes the detail panel.
        connect(banlistWidget, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
        connect(model->getBanTableModel(), &QAbstractItemModel::layoutChanged, this,
                &RPCConsole::showOrHideBanTableIfRequired);
        showOrHideBanTableIfRequired();

        clientVersion->setText(model->formatFullVersion());
        clientUserAgent->setText(model->formatSubVersion());
        dataDir->setText(model->dataDir());
        blocksDir->setText(model->blocksDir());
        startupTime->setText(model->formatClientStartupTime());
        networkName->setText(QString::fromStdString(ChainTypeToString(Params().GetNetworkType())));

        startExecutor();
    }
    if (!model) {
        // A line in evaluation finishes first.
        m_thread.quit();
        m_thread.wait();
    }
}

void RPCConsole::startExecutor()
{
    QStringList words;
    for (const std::string& command : m_node.listRpcCommands()) {
        words << QString::fromStdString(command) << "help " + QString::fromStdString(command);
    }
    words << "help-console";
    // CaseSensitivelySortedModel below promises a sorted list, which the completer searches on
    // that basis; an unsorted list would lose suggestions.
    words.sort();
    m_autocompleter = new QCompleter(words, this);
    m_autocompleter->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    lineEdit->setEnabled(true);
    lineEdit->setCompleter(m_autocompleter);
    m_autocompleter->popup()->installEventFilter(this);

    // Created without a parent, because Qt does not move an object with a parent to another
    // thread. The finished signal disposes of it through deleteLater instead.
    m_executor = new RPCExecutor(m_node);
    m_executor->moveToThread(&m_thread);
    // Sender and receiver live in different threads, so the signal is queued and replyArrived()
    // runs on the GUI thread, where widgets may be changed.
    connect(m_executor, &RPCExecutor::reply, this, &RPCConsole::replyArrived);
    connect(&m_thread, &QThread::finished, m_executor, &QObject::deleteLater);
    m_thread.start();
    // The context object makes the lambda run in the worker thread, so that it is this thread
    // which gets the name.
    QTimer::singleShot(0, m_executor, [] { util::ThreadRename("qt-rpcconsole"); });
}

void RPCConsole::replyArrived(int category, const QString& command)
{
    // Exactly this line's "Executing…" row goes, whatever happened to the
    // view meanwhile.
    if (m_executing_row.hasSelection()) m_executing_row.removeSelectedText();
    m_executing_row = QTextCursor();
    message(category, command);
    scrollToEnd();
    // From here on on_lineEdit_returnPressed() accepts the next line.
    m_is_executing = false;
}

// Checks the line without running it, shows and records its filtered form, and hands the raw text
// to the worker. The steps in front of lineEdit->clear() can return early, and the typed text then
// stays for the user to correct or send again.
void RPCConsole::on_lineEdit_returnPressed()
{
    const QString cmd{lineEdit->text().trimmed()};
    if (cmd.isEmpty()) return;

    std::string filtered;
    try {
        std::string dummy;
        // The dry run needs no node. It finds syntax errors before anything is executed and
        // produces the filtered text in the same pass.
        if (!evaluateCommandLine(nullptr, dummy, cmd.toStdString(), false, &filtered)) {
            throw std::runtime_error("Invalid command line");
        }
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", QString("Error: ") + QString::fromStdString(e.what()));
        return;
    }

    // Compared as a whole after trimming, so "stop()" takes the normal path through the worker.
    if (cmd == QLatin1String("stop")) {
        // Runs at once on this thread, even while another line executes.
        try {
            std::string dummy;
            evaluateCommandLine(&m_node, dummy, cmd.toStdString(), true);
        } catch (const UniValue& error) {
            message(CMD_ERROR, ErrorText(error));
        } catch (const std::exception& e) {
            message(CMD_ERROR, EvaluationErrorText(e, false));
        }
        return;
    }
    // One line at a time: the single m_executing_row and the flag could not keep two pending
    // replies apart.
    if (m_is_executing) return;

    lineEdit->clear();

    WalletModel* wallet_model{WalletSelector->currentData().value<WalletModel*>()};
    // The name is read on the GUI thread, so the worker gets a string and need not touch the
    // wallet model.
    const QString wallet_name{wallet_model ? wallet_model->getWalletName() : QString()};
    // The notice appears when the wallet changes, not before each line.
    if (m_last_wallet_model != wallet_model || (!wallet_model && m_last_wallet_announced)) {
        if (wallet_model) {
            message(CMD_REQUEST, tr("Executing command using \"%1\" wallet").arg(wallet_name));
        } else {
            message(CMD_REQUEST, tr("Executing command without any wallet"));
        }
        m_last_wallet_model = wallet_model;
        m_last_wallet_announced = wallet_model != nullptr;
    }

    // The view and the history get the filtered text; the raw line goes to the worker alone.
    message(CMD_REQUEST, QString::fromStdString(filtered));
    {
        QTextCursor start{messagesWidget->document()};
        start.movePosition(QTextCursor::End);
        // The document's end before the row is added becomes the start of the selection, so the
        // cursor covers just the new row.
        const int begin{start.position()};
        message(CMD_REPLY, tr("Executing…"));
        m_executing_row = QTextCursor{messagesWidget->document()};
        m_executing_row.setPosition(begin);
        m_executing_row.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        // Otherwise text appended behind the row would carry the cursor along and be deleted with
        // the row when the reply arrives. An error from "stop" can be added in the meantime.
        m_executing_row.setKeepPositionOnInsert(true);
    }
    m_is_executing = true;
    // Queued to the worker's event loop and run there. The lambda holds its own copies of the line
    // and the wallet name.
    QMetaObject::invokeMethod(m_executor, [executor = m_executor, cmd, wallet_name] {
        executor->request(cmd, wallet_name);
    });

    const QString filtered_cmd{QString::fromStdString(filtered)};
    // A repeated line moves to the end instead of appearing twice. Since the filtered text is
    // stored, recalling a sensitive call brings back its name and the placeholder but not its
    // arguments.
    m_history.removeOne(filtered_cmd);
    m_history.append(filtered_cmd);
    while (m_history.size() > CONSOLE_HISTORY) m_history.removeFirst();
    // One past the last entry stands for the line being typed.
    m_history_ptr = static_cast<int>(m_history.size());
    scrollToEnd();
}

// With three entries the pointer starts at 3. The first Up saves the typed text and shows entry 2,
// the next one entry 1; two Downs lead back to 3 and restore the saved text. The clamp makes
// further steps at either end harmless.
void RPCConsole::browseHistory(int offset)
{
    if (m_history_ptr == m_history.size()) m_cmd_before_browsing = lineEdit->text();
    m_history_ptr = std::clamp<int>(m_history_ptr + offset, 0, static_cast<int>(m_history.size()));
    lineEdit->setText(m_history_ptr < m_history.size() ? m_history.at(m_history_ptr) : m_cmd_before_browsing);
}

void RPCConsole::keyPressEvent(QKeyEvent* event)
{
    // Escape closes a separate window only; for a widget embedded in another one it does nothing
    // here.
    if (windowType() != Qt::Widget && event->key() == Qt::Key_Escape) close();
}

// Images are scaled to twice the font size, 20 by 20 pixels at 10 pt. They do not follow later
// changes by themselves, so clear() and changeEvent() register them again.
void RPCConsole::registerCategoryImages()
{
    for (const auto& icon : ICON_MAPPING) {
        messagesWidget->document()->addResource(
            QTextDocument::ImageResource, QUrl(icon.url),
            m_platform_style->SingleColorImage(icon.source)
                .scaled(QSize(m_console_font_size * 2, m_console_font_size * 2), Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation));
    }
}

void RPCConsole::changeEvent(QEvent* e)
{
    // The icons were coloured when they were made, so a new palette requires new ones.
    if (e->type() == QEvent::PaletteChange) {
        clearButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
        fontBiggerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontbigger"));
        fontSmallerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontsmaller"));
        promptIcon->setIcon(m_platform_style->SingleColorIcon(":/icons/prompticon"));
        registerCategoryImages();
    }
    QWidget::changeEvent(e);
}

void RPCConsole::fontBigger() { setFontSize(m_console_font_size + 1); }

void RPCConsole::fontSmaller() { setFontSize(m_console_font_size - 1); }

// Sizes outside the limits are ignored, so the buttons simply stop having an effect at 4 and 40
// points.
void RPCConsole::setFontSize(int newSize)
{
    if (newSize < FONT_RANGE.width() || newSize > FONT_RANGE.height()) return;
    // The HTML carries the size in the rows themselves, so a new style sheet alone would not reach
    // the text already shown. The replacement needs the old size and must come before
    // m_console_font_size changes.
    QString str{messagesWidget->toHtml()};
    str.replace(QString("font-size:%1pt").arg(m_console_font_size), QString("font-size:%1pt").arg(newSize));
    m_console_font_size = newSize;
    QSettings().setValue(SETTINGS_FONT_SIZE, m_console_font_size);
    QScrollBar* bar{messagesWidget->verticalScrollBar()};
    // The scroll position as a fraction of the range: 50 of 200 gives 0.25, which becomes 60 if
    // the new maximum is 240. An output that does not scroll has maximum 0 and must not be divided
    // by.
    const float old_pos_factor{bar->maximum() > 0 ? 1.0f / static_cast<float>(bar->maximum()) * static_cast<float>(bar->value()) : 0.0f};
    // Renews the style sheet and icons for the new size and keeps the typed text. The welcome row
    // it prints is replaced at once by setHtml().
    clear(/*keep_prompt=*/true);
    messagesWidget->setHtml(str);
    bar->setValue(static_cast<int>(old_pos_factor * static_cast<float>(bar->maximum())));
}

// Empties the output, sets it up for the current font size and prints the welcome text. It also
// runs from the constructor, where it gives the console its first content.
void RPCConsole::clear(bool keep_prompt)
{
    // The row of a line in flight goes with the view; its reply removes
    // nothing then.
    m_executing_row = QTextCursor();
    messagesWidget->clear();
    if (!keep_prompt) lineEdit->clear();
    lineEdit->setFocus(Qt::OtherFocusReason);
    registerCategoryImages();
    // The sheet is applied when HTML is inserted, so it has to be set before message() adds a row.
    // pre-wrap keeps the line breaks and indentation of replies.
    messagesWidget->document()->setDefaultStyleSheet(
        QString("table { }"
                "td.time { color: #808080; font-size: %2; padding-top: 3px; } "
                "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                "td.cmd-request { color: #006060; } "
                "td.cmd-error { color: red; } "
                ".secwarning { color: red; }"
                "b { color: #006060; } ")
            .arg(GUIUtil::fixedPitchFont().family(), QString("%1pt").arg(m_console_font_size)));
    // Built on the first call and then reused. It quotes the shortcuts of three buttons, which
    // must be assigned by then.
    if (m_welcome_text.isEmpty()) {
        m_welcome_text =
            tr("Welcome to the %1 RPC console.\n"
               "Use up and down arrows to navigate history, and %2 to clear screen.\n"
               "Use %3 and %4 to increase or decrease the font size.\n"
               "Type %5 for an overview of available commands.\n"
               "For more information on using this console, type %6.\n"
               "\n"
               "%7WARNING: Scammers have been active, telling users to type commands here, stealing their wallet "
               "contents. Do not use this console without fully understanding the ramifications of a command.%8")
                .arg(PACKAGE_NAME,
                     "<b>" + clearButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                     "<b>" + fontBiggerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                     "<b>" + fontSmallerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                     "<b>help</b>", "<b>help-console</b>", "<span class=\"secwarning\">", "</span>");
    }
    message(CMD_REPLY, m_welcome_text, true);
}

// Adds one row as a small table of time, icon and text. Unless `html` is set the text is escaped,
// so a reply that contains tags shows them as characters; clear() is the one caller that passes
// markup.
void RPCConsole::message(int category, const QString& message, bool html)
{
    const QString time_string{QTime::currentTime().toString()};
    const QString class_name{categoryClassName(category)};
    QString out;
    out += "<table><tr><td class=\"time\" width=\"65\">" + time_string + "</td>";
    out += "<td class=\"icon\" width=\"32\"><img src=\"" + class_name + "\"></td>";
    out += "<td class=\"message " + class_name + "\" valign=\"middle\">";
    out += html ? message : GUIUtil::HtmlEscape(message, false);
    out += "</td></tr></table>";
    messagesWidget->append(out);
}

void RPCConsole::scrollToEnd()
{
    QScrollBar* bar{messagesWidget->verticalScrollBar()};
    bar->setValue(bar->maximum());
}

// Rebuilds both texts from the client model, giving for example "10 (In: 2 / Out: 8)" and a
// comma-separated address list.
void RPCConsole::updateNetworkState()
{
    if (!m_client_model) return;
    QString connections{QString("%1 (").arg(m_client_model->getNumConnections(CONNECTIONS_ALL))};
    connections += tr("In:") + " " + QString::number(m_client_model->getNumConnections(CONNECTIONS_IN)) + " / ";
    connections += tr("Out:") + " " + QString::number(m_client_model->getNumConnections(CONNECTIONS_OUT)) + ")";
    if (!m_client_model->node().getNetworkActive()) {
        connections += " (" + tr("Network activity disabled") + ")";
    }
    numberOfConnections->setText(connections);

    QString local;
    for (const auto& [addr, info] : m_client_model->getNetLocalAddresses()) {
        local += QString::fromStdString(addr.ToStringAddr());
        // An I2P address is shown without a port.
        if (!addr.IsI2P()) local += ":" + QString::number(info.port);
        local += ", ";
    }
    // Removes the last separator; on an empty text chop() does nothing and "None" is shown.
    local.chop(2);
    localAddresses->setText(local.isEmpty() ? tr("None") : local);
}

// The passed count is ignored, because the label also needs the separate inbound and outbound
// numbers, which are read afresh.
void RPCConsole::setNumConnections(int) { updateNetworkState(); }

void RPCConsole::setNetworkActive(bool) { updateNetworkState(); }

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double, SyncType synctype)
{
    // Other kinds of sync progress come through the same signal and must not be shown as the block
    // height.
    if (synctype != SyncType::BlockSync) return;
    numberOfBlocks->setText(QString::number(count));
    lastBlockTime->setText(blockDate.toString());
}

// Units are decimal. Usage below 1000000 bytes is given in kB: 532000 reads "532.00 kB" and
// 1500000 reads "1.50 MB". The limit is given in MB.
void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage)
{
    mempoolNumberTxs->setText(QString::number(numberOfTxs));
    const auto mb{[](size_t bytes) { return QString("%1 MB").arg(static_cast<double>(bytes) / 1000000.0, 0, 'f', 2); }};
    const QString usage{dynUsage < 1000000 ? QString("%1 kB").arg(static_cast<double>(dynUsage) / 1000.0, 0, 'f', 2)
                                           : mb(dynUsage)};
    mempoolSize->setText(usage + " / " + mb(maxUsage));
}

void RPCConsole::on_tabWidget_currentChanged(int index)
{
    if (index == static_cast<int>(TabTypes::CONSOLE)) lineEdit->setFocus();
}

void RPCConsole::on_openDebugLogfileButton_clicked() { GUIUtil::openDebugLogfile(); }

void RPCConsole::on_sldGraphRange_valueChanged(int value) { setTrafficGraphRange(value * 5); }

void RPCConsole::setTrafficGraphRange(int mins)
{
    trafficGraph->setGraphRange(std::chrono::minutes{mins});
    lblGraphRange->setText(GUIUtil::formatDurationStr(std::chrono::minutes{mins}));
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut)
{
    lblBytesIn->setText(GUIUtil::formatBytes(totalBytesIn));
    lblBytesOut->setText(GUIUtil::formatBytes(totalBytesOut));
}

// Fills the panel for the one selected peer and hides it when none or several are selected. It
// runs on selection changes and on table updates, so it must be able to repeat at any time.
void RPCConsole::updateDetailWidget()
{
    const QList<QModelIndex> selected{GUIUtil::getEntryData(peerWidget, PeerTableModel::Peer)};
    if (!m_client_model || !m_client_model->getPeerTableModel() || selected.size() != 1) {
        peersTabRightPanel->hide();
        peerHeading->setText(tr("Select a peer to view detailed information."));
        return;
    }
    // The pointer comes from the peer model and is used only within this call; it is not kept, as
    // the table is refreshed while the window is open.
    const auto* stats{selected[0].data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
    if (!stats) return;
    const CNodeStats& node{stats->m_node_stats};
    QString heading{QString::fromStdString(node.m_connection_name) + " " + tr("(peer: %1)").arg(QString::number(node.m_id))};
    if (!node.m_local_address_text.empty()) {
        heading += "<br />" + tr("via %1").arg(QString::fromStdString(node.m_local_address_text));
    }
    peerHeading->setText(heading);
    QString bip152;
    if (node.m_bip152_hb_to && node.m_bip152_hb_from) bip152 = m_texts.to + "/" + m_texts.from;
    else if (node.m_bip152_hb_to) bip152 = m_texts.to;
    else if (node.m_bip152_hb_from) bip152 = m_texts.from;
    else bip152 = m_texts.no;
    detailValue("peerHighBandwidth")->setText(bip152);
    const auto now{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())};
    // A time of zero stands for an event that has not happened and reads "Never", instead of the
    // time elapsed since the epoch.
    const auto age{[&](std::chrono::seconds t) {
        return t.count() == 0 ? tr("Never") : GUIUtil::formatDurationStr(now - t);
    }};
    detailValue("peerConnTime")->setText(GUIUtil::formatDurationStr(now - node.m_connected_time));
    detailValue("peerLastBlock")->setText(age(node.m_last_block_time));
    detailValue("peerLastTx")->setText(age(node.m_last_tx_time));
    detailValue("peerLastSend")->setText(age(node.m_last_send_time));
    detailValue("peerLastRecv")->setText(age(node.m_last_receive_time));
    detailValue("peerBytesSent")->setText(GUIUtil::formatBytes(node.m_bytes_sent));
    detailValue("peerBytesRecv")->setText(GUIUtil::formatBytes(node.m_bytes_received));
    detailValue("peerPingTime")->setText(GUIUtil::formatPingTime(node.m_last_ping_time));
    detailValue("peerMinPing")->setText(GUIUtil::formatPingTime(node.m_min_ping_time));
    detailValue("peerVersion")->setText(node.m_version == 0 ? m_texts.not_available : QString::number(node.m_version));
    detailValue("peerSubversion")
        ->setText(node.m_clean_user_agent.empty() ? m_texts.not_available
                                                  : QString::fromStdString(node.m_clean_user_agent));
    detailValue("peerConnectionType")->setText(GUIUtil::ConnectionTypeToQString(node.m_conn_type, /*prepend_direction=*/true));
    detailValue("peerTransportType")->setText(QString::fromStdString(TransportTypeAsString(node.m_transport_type)));
    const bool v2{node.m_transport_type == TransportProtocol::V2};
    // Only a v2 connection shows a session ID, so caption and value are hidden together for other
    // peers.
    peerSessionIdLabel->setVisible(v2);
    detailValue("peerSessionId")->setVisible(v2);
    if (v2) detailValue("peerSessionId")->setText(QString::fromStdString(node.m_session_id));
    detailValue("peerNetwork")->setText(GUIUtil::NetworkToQString(node.m_network));
    if (node.m_permissions == NetPermissionFlags::None) {
        detailValue("peerPermissions")->setText(m_texts.not_available);
    } else {
        QStringList permissions;
        for (const std::string& p : NetPermissions::ToStrings(node.m_permissions)) permissions << QString::fromStdString(p);
        detailValue("peerPermissions")->setText(permissions.join(" & "));
    }
    detailValue("peerMappedAS")->setText(node.m_mapped_as == 0 ? m_texts.not_available : QString::number(node.m_mapped_as));

    // Must list each field filled in the branch below; one left out would keep the previous peer's
    // value when no state is available.
    const char* const state_fields[]{"timeoffset",         "peerServices",      "peerSyncHeight",
                                     "peerCommonHeight",   "peerPingWait",      "peerAddrRelayEnabled",
                                     "peerAddrProcessed",  "peerAddrRateLimited", "peerRelayTxes"};
    if (stats->m_state_stats_available) {
        const CNodeStateStats& state{stats->m_state_stats};
        detailValue("timeoffset")->setText(GUIUtil::formatTimeOffset(state.time_offset.count()));
        detailValue("peerServices")->setText(GUIUtil::formatServicesStr(state.their_services));
        // A negative height means that none is known yet, while 0 is shown as a number.
        detailValue("peerSyncHeight")->setText(state.nSyncHeight < 0 ? m_texts.not_known : QString::number(state.nSyncHeight));
        detailValue("peerCommonHeight")
            ->setText(state.nCommonHeight < 0 ? m_texts.not_known : QString::number(state.nCommonHeight));
        detailValue("peerPingWait")->setText(GUIUtil::formatPingTime(state.m_ping_wait));
        detailValue("peerAddrRelayEnabled")->setText(state.m_addr_relay_enabled ? m_texts.yes : m_texts.no);
        detailValue("peerAddrProcessed")->setText(QString::number(state.m_addr_processed));
        detailValue("peerAddrRateLimited")->setText(QString::number(state.m_addr_rate_limited));
        detailValue("peerRelayTxes")->setText(state.m_relay_txs ? m_texts.yes : m_texts.no);
    } else {
        // Never another peer's values under this peer's heading.
        for (const char* field : state_fields) detailValue(field)->setText(m_texts.not_available);
    }
    hidePeersDetailButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
    peersTabRightPanel->show();
}

void RPCConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The peer table refreshes itself only while the window is visible; hideEvent() stops it
    // again.
    if (m_client_model && m_client_model->getPeerTableModel()) m_client_model->getPeerTableModel()->startAutoRefresh();
}

void RPCConsole::hideEvent(QHideEvent* event)
{
    // Column layouts are saved here because the destructor writes only these members to the
    // settings.
    m_peer_header_state = peerWidget->horizontalHeader()->saveState();
    m_ban_header_state = banlistWidget->horizontalHeader()->saveState();
    QWidget::hideEvent(event);
    if (m_client_model && m_client_model->getPeerTableModel()) m_client_model->getPeerTableModel()->stopAutoRefresh();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point)
{
    const QModelIndex index{peerWidget->indexAt(point)};
    // The menu opens over a row only, not over the empty part of the table.
    if (index.isValid()) m_peers_menu->exec(QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point)
{
    const QModelIndex index{banlistWidget->indexAt(point)};
    if (index.isValid()) m_bans_menu->exec(QCursor::pos());
}

void RPCConsole::disconnectSelectedNode()
{
    // The list is taken before the loop, because clearSelectedNode() empties the selection while
    // the peers are still being processed.
    const QList<QModelIndex> nodes{GUIUtil::getEntryData(peerWidget, PeerTableModel::Peer)};
    for (const QModelIndex& peer : nodes) {
        const NodeId id{peer.data().toLongLong()};
        if (m_node.disconnectById(id)) clearSelectedNode();
    }
}

// Takes a duration in seconds and applies it to the address of each selected peer. A row without
// statistics is skipped.
void RPCConsole::banSelectedNode(int bantime)
{
    if (!m_client_model) return;
    for (const QModelIndex& peer : GUIUtil::getEntryData(peerWidget, PeerTableModel::Peer)) {
        const auto* stats{peer.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        if (!stats) continue;
        // Banning comes before disconnecting, so there is no gap in which the peer could connect
        // again.
        m_node.ban(stats->m_node_stats.m_address, bantime);
        m_node.disconnectByAddress(stats->m_node_stats.m_address);
    }
    clearSelectedNode();
    m_client_model->getBanTableModel()->refresh();
}

void RPCConsole::unbanSelectedNode()
{
    if (!m_client_model) return;
    // The persistent selection follows each subnet across refreshes.
    bool unbanned{false};
    for (const QModelIndex& index : GUIUtil::getEntryData(banlistWidget, BanTableModel::Address)) {
        // The |= runs unban() for each index and remembers whether one succeeded, so the table is
        // refreshed once at the end.
        unbanned |= m_client_model->getBanTableModel()->unban(index);
    }
    if (unbanned) m_client_model->getBanTableModel()->refresh();
}

// Needs the peer table's model, since the view has no selection model before that. The panel is
// updated explicitly as well, because clearing an empty selection sends no signal.
void RPCConsole::clearSelectedNode()
{
    peerWidget->selectionModel()->clearSelection();
    updateDetailWidget();
}

void RPCConsole::showOrHideBanTableIfRequired()
{
    if (!m_client_model) return;
    const bool visible{m_client_model->getBanTableModel()->shouldShow()};
    banlistWidget->setVisible(visible);
    banHeading->setVisible(visible);
}

void RPCConsole::setTabFocus(enum TabTypes tab_type) { tabWidget->setCurrentIndex(static_cast<int>(tab_type)); }

int RPCConsole::currentTabIndex() const { return tabWidget->currentIndex(); }

void RPCConsole::updateWindowTitle()
{
    const ChainType chain{Params().GetNetworkType()};
    // On the main chain the plain title from buildForm() stays.
    if (chain != ChainType::MAIN) {
        setWindowTitle(tr("Node window - [%1]").arg(QString::fromStdString(ChainTypeToString(chain))));
    }
}

void RPCConsole::updateAlerts(const QString& warnings)
{
    label_alerts->setVisible(!warnings.isEmpty());
    label_alerts->setText(warnings);
}

// The count includes the "(none)" entry. The first wallet makes it 2 and is selected with the
// selector still hidden; from the second wallet on there is a choice, so the selector appears.
void RPCConsole::addWallet(WalletModel* const wallet_model)
{
    WalletSelector->addItem(wallet_model->getDisplayName(), QVariant::fromValue(wallet_model));
    if (WalletSelector->count() == 2) {
        WalletSelector->setCurrentIndex(1);
    }
    if (WalletSelector->count() > 2) {
        WalletSelector->setVisible(true);
        WalletSelectorLabel->setVisible(true);
    }
}

// The entry is found by the model pointer stored with it, and an unknown wallet removes nothing.
// When the count falls from 3 to 2, one wallet is left and the selector is hidden again.
void RPCConsole::removeWallet(WalletModel* const wallet_model)
{
    const int index{WalletSelector->findData(QVariant::fromValue(wallet_model))};
    if (index >= 0) WalletSelector->removeItem(index);
    if (WalletSelector->count() == 2) {
        WalletSelector->setVisible(false);
        WalletSelectorLabel->setVisible(false);
    }
}

void RPCConsole::setCurrentWallet(WalletModel* const wallet_model)
{
    // For a wallet that is not listed findData() gives -1, which leaves the box without a
    // selection, and lines then run without a wallet.
    WalletSelector->setCurrentIndex(WalletSelector->findData(QVariant::fromValue(wallet_model)));
}
