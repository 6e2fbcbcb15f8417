/*
 * Collects the helpers that the GUI's windows share: text formatting, payment URIs, address
 * fields, file dialogs, the autostart entry, event filters and small widgets. Most functions stand
 * alone, but some form chains. Both file dialog functions go through RunFileDialog and a
 * replaceable function variable, and the autostart functions agree on one file through
 * StartupShortcutPath. QueuedCalls carries work from other threads to its owner's thread, with
 * m_calls shared under m_mutex. ThemedLabel remembers its image so that it can redraw it when the
 * palette changes.
 */
#include <qt/guiutil.h>

#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/veltrixaddressvalidator.h>
#include <qt/veltrixunits.h>

#include <chainparams.h>
#include <common/args.h>
#include <clientversion.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <util/chaintype.h>
#include <logging.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <addresstype.h>
#include <util/exception.h>
#include <util/time.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QItemSelectionModel>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextDocument>
#include <QLocale>
#include <QTextDocumentFragment>
#include <QUrlQuery>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonObject>
#include <QKeySequence>
#include <QPluginLoader>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QStaticPlugin>
#include <QStyle>
#include <QSysInfo>
#include <QThread>
#include <QWidget>

#include <cassert>
#include <cstdlib>
#include <fstream>

namespace GUIUtil {

QString HtmlEscape(const QString& str, bool multi_line)
{
    QString escaped{str.toHtmlEscaped()};
    // Done after escaping, or the "<" and ">" of the inserted tags would be escaped too.
    if (multi_line) escaped.replace("\n", "<br>\n");
    return escaped;
}

QString HtmlEscape(const std::string& str, bool multi_line)
{
    return HtmlEscape(QString::fromStdString(str), multi_line);
}

// Replaces every occurrence of link in source. Nothing is escaped here, so both strings must
// already be fit for HTML.
QString MakeHtmlLink(const QString& source, const QString& link)
{
    return QString{source}.replace(link, QLatin1String("<a href=\"") + link + QLatin1String("\">") + link +
                                             QLatin1String("</a>"));
}

// A unit is used until two of the next larger one are reached, which keeps small values precise:
// 5400 seconds gives 90 minutes, not 1 hour, and 7200 gives 2 hours. Weeks run on to a full year.
QString formatNiceTimeOffset(int64_t secs)
{
    constexpr int64_t HOUR_IN_SECONDS{60 * 60};
    constexpr int64_t DAY_IN_SECONDS{24 * 60 * 60};
    constexpr int64_t WEEK_IN_SECONDS{7 * 24 * 60 * 60};
    constexpr int64_t YEAR_IN_SECONDS{31556952}; // 365.2425 days
    const auto n{[](int64_t v) { return static_cast<int>(v); }};
    if (secs < 60) return QObject::tr("%n second(s)", "", n(secs));
    if (secs < 2 * HOUR_IN_SECONDS) return QObject::tr("%n minute(s)", "", n(secs / 60));
    if (secs < 2 * DAY_IN_SECONDS) return QObject::tr("%n hour(s)", "", n(secs / HOUR_IN_SECONDS));
    if (secs < 2 * WEEK_IN_SECONDS) return QObject::tr("%n day(s)", "", n(secs / DAY_IN_SECONDS));
    if (secs < YEAR_IN_SECONDS) return QObject::tr("%n week(s)", "", n(secs / WEEK_IN_SECONDS));
    const QString years{QObject::tr("%n year(s)", "", n(secs / YEAR_IN_SECONDS))};
    // The remainder after whole years, in whole weeks. 40,000,000 seconds leave 8,443,048 after
    // one year, so the text is 1 year and 13 weeks.
    const QString weeks{QObject::tr("%n week(s)", "", n((secs % YEAR_IN_SECONDS) / WEEK_IN_SECONDS))};
    return QObject::tr("%1 and %2").arg(years, weeks);
}

QString dateTimeStr(const QDateTime& date)
{
    // The date follows the system locale's short form, while the time is always in 24-hour form.
    return QLocale::system().toString(date.date(), QLocale::ShortFormat) + QString(" ") + date.toString("hh:mm");
}

QString dateTimeStr(qint64 nTime) { return dateTimeStr(QDateTime::fromSecsSinceEpoch(nTime)); }

QDateTime StartOfDay(const QDate& date) { return date.startOfDay(); }

// Splits the time into days, hours, minutes and seconds and leaves out the parts that are zero:
// 90061 seconds give "1 d 1 h 1 m 1 s" and 3600 give "1 h". Zero still gives "0 s", as the list
// would otherwise be empty.
QString formatDurationStr(std::chrono::seconds dur)
{
    const int64_t secs{dur.count()};
    const int64_t days{secs / 86400};
    int64_t rest{secs - days * 86400};
    const int64_t hours{rest / 3600};
    rest -= hours * 3600;
    const int64_t mins{rest / 60};
    const int64_t seconds{rest - mins * 60};
    QStringList parts;
    if (days) parts << QObject::tr("%1 d").arg(days);
    if (hours) parts << QObject::tr("%1 h").arg(hours);
    if (mins) parts << QObject::tr("%1 m").arg(mins);
    if (seconds || parts.isEmpty()) parts << QObject::tr("%1 s").arg(seconds);
    return parts.join(" ");
}

// Shows only the largest whole unit and drops the rest, so 7199 seconds read as "1 h".
// time_connected is a point in time in epoch seconds, not a duration.
QString FormatPeerAge(std::chrono::seconds time_connected)
{
    const int64_t age{GetTime() - time_connected.count()};
    if (age >= 86400) return QObject::tr("%1 d").arg(age / 86400);
    if (age >= 3600) return QObject::tr("%1 h").arg(age / 3600);
    if (age >= 60) return QObject::tr("%1 m").arg(age / 60);
    return QObject::tr("%1 s").arg(age);
}

QString formatPingTime(std::chrono::microseconds ping_time)
{
    // Both the largest value and zero stand for no usable measurement. Others are cut to whole
    // milliseconds: 1500 microseconds give "1 ms".
    if (ping_time == std::chrono::microseconds::max() || ping_time == std::chrono::microseconds::zero()) {
        return QObject::tr("N/A");
    }
    return QObject::tr("%1 ms").arg(QString::number(static_cast<int>(ping_time.count() / 1000), 10));
}

QString formatTimeOffset(int64_t time_offset)
{
    return QObject::tr("%1 s").arg(QString::number(static_cast<int>(time_offset), 10));
}

// Units are powers of 1000 and the division drops the fraction, so 1,999,999 bytes read as "1 MB".
QString formatBytes(uint64_t bytes)
{
    if (bytes < 1'000) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1'000'000) return QObject::tr("%1 kB").arg(bytes / 1'000);
    if (bytes < 1'000'000'000) return QObject::tr("%1 MB").arg(bytes / 1'000'000);
    return QObject::tr("%1 GB").arg(bytes / 1'000'000'000);
}

QString NetworkToQString(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return QObject::tr("Unroutable");
    case NET_IPV4: return QObject::tr("IPv4", "network name");
    case NET_IPV6: return QObject::tr("IPv6", "network name");
    case NET_ONION: return QObject::tr("Onion", "network name");
    case NET_I2P: return QObject::tr("I2P", "network name");
    case NET_CJDNS: return QObject::tr("CJDNS", "network name");
    case NET_INTERNAL: return QString{"Internal"};
    // NET_MAX leaves the switch and meets the assert below, as does any value outside the enum.
    case NET_MAX: break;
    }
    assert(false && "valid network");
    return {};
}

QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction)
{
    QString prefix;
    if (prepend_direction) {
        // The space belongs to the outbound text only. An inbound connection has no further type,
        // so its prefix is returned alone, and it is empty when prepend_direction is false.
        prefix = conn_type == ConnectionType::INBOUND ? QObject::tr("Inbound") : QObject::tr("Outbound") + " ";
    }
    switch (conn_type) {
    case ConnectionType::INBOUND: return prefix;
    case ConnectionType::OUTBOUND_FULL_RELAY: return prefix + QObject::tr("Full Relay");
    case ConnectionType::MANUAL: return prefix + QObject::tr("Manual");
    case ConnectionType::FEELER: return prefix + QObject::tr("Feeler");
    case ConnectionType::BLOCK_RELAY: return prefix + QObject::tr("Block Relay");
    case ConnectionType::ADDR_FETCH: return prefix + QObject::tr("Address Fetch");
    case ConnectionType::PRIVATE_BROADCAST: return prefix + QObject::tr("Private Broadcast");
    }
    assert(false && "valid connection type");
    return {};
}

QString formatServicesStr(quint64 mask)
{
    QStringList names;
    for (const std::string& name : serviceFlagsToStr(mask)) names.append(QString::fromStdString(name));
    return names.isEmpty() ? QObject::tr("None") : names.join(", ");
}

// Tries sizes downwards from font_size in half-point steps and stops at the first one at which the
// text is strictly narrower than width. font is a copy, so the caller's font keeps its size.
qreal calculateIdealFontSize(int width, const QString& text, QFont font, qreal minPointSize, qreal font_size)
{
    while (font_size >= minPointSize) {
        font.setPointSizeF(font_size);
        const QFontMetrics fm{font};
        if (TextWidth(fm, text) < width) break;
        font_size -= 0.5;
    }
    return font_size;
}

QString formatPaymentURI(const SendCoinsRecipient& info)
{
    // Bech32 may be written entirely in upper case without changing its meaning, so such an
    // address is converted. Base58 distinguishes case and must stay as it is.
    const bool bech32{info.address.startsWith(QString::fromStdString(Params().GetBech32Hrp() + "1"))};
    QString ret{QString("vtr:%1").arg(bech32 ? info.address.toUpper() : info.address)};
    // Counts the parameters written so far, because the first is introduced by "?" and later ones
    // by "&". A zero amount or an empty text is left out, so any of the three can come first.
    int paramCount{0};
    if (info.amount) {
        ret += QString("?amount=%1")
                   .arg(VeltrixUnits::format(VeltrixUnit::VTR, info.amount, false, VeltrixUnits::SeparatorStyle::Never));
        paramCount++;
    }
    if (!info.label.isEmpty()) {
        // Percent-encoding keeps a label such as "a&b" in one piece: it is written as "a%26b" and
        // does not start a new parameter.
        ret += QString("%1label=%2").arg(paramCount == 0 ? "?" : "&", QString{QUrl::toPercentEncoding(info.label)});
        paramCount++;
    }
    if (!info.message.isEmpty()) {
        ret += QString("%1message=%2").arg(paramCount == 0 ? "?" : "&", QString{QUrl::toPercentEncoding(info.message)});
        paramCount++;
    }
    return ret;
}

// Fills a local recipient and copies it to out only at the end, so a refused URI leaves out
// unchanged; a null out just checks the URI. QUrl lowers the scheme's case, so "VTR:" is accepted
// too. When a parameter is repeated, the last one wins.
bool parsePaymentURI(const QUrl& uri, SendCoinsRecipient* out)
{
    if (!uri.isValid() || uri.scheme() != QString("vtr")) return false;

    SendCoinsRecipient rv;
    rv.address = uri.path(QUrl::FullyDecoded);
    if (rv.address.endsWith("/")) rv.address.truncate(rv.address.length() - 1);
    rv.amount = 0;

    // Fully decoded, so that "%26", "%3D" and "%23" come back as the
    // characters the writer encoded.
    const QUrlQuery uriQuery{uri};
    for (const auto& [key, value] : uriQuery.queryItems(QUrl::FullyDecoded)) {
        QString name{key};
        bool fShouldReturnFalse{false};
        // The prefix "req-" marks a parameter that the reader must understand. "req-foo=1"
        // therefore refuses the whole URI, while a plain "foo=1" is ignored. The known names clear
        // the flag again, with or without the prefix.
        if (name.startsWith("req-")) {
            name.remove(0, 4);
            fShouldReturnFalse = true;
        }
        if (name == "label") {
            rv.label = value;
            fShouldReturnFalse = false;
        } else if (name == "message") {
            rv.message = value;
            fShouldReturnFalse = false;
        } else if (name == "amount") {
            // An empty amount is accepted and leaves the amount at 0.
            if (!value.isEmpty()) {
                CAmount amount{0};
                if (!VeltrixUnits::parse(VeltrixUnit::VTR, value, &amount)) return false;
                // The send page must never see a negative or impossible amount.
                if (!MoneyRange(amount)) return false;
                rv.amount = amount;
            }
            fShouldReturnFalse = false;
        }
        if (fShouldReturnFalse) return false;
    }
    if (out) *out = rv;
    return true;
}

bool parsePaymentURI(QString uri, SendCoinsRecipient* out) { return parsePaymentURI(QUrl{uri}, out); }

// Hands back the example only as long as it does not decode. One that did would come back as an
// empty string, so the placeholder never offers an address that could be paid.
std::string DummyAddressFor(const std::string& example)
{
    assert(!example.empty());
    return IsValidDestinationString(example) ? std::string{} : example;
}

std::string DummyAddress()
{
    // Each has its network's shape with the last checksum character changed,
    // so it never decodes.
    std::string example;
    switch (Params().GetNetworkType()) {
    case ChainType::MAIN: example = "vtr1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5pr6pnk"; break;
    case ChainType::TESTNET:
    case ChainType::SIGNET:
    case ChainType::TESTNET4:
        example = "tvtr1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqqjq9xq";
        break;
    case ChainType::REGTEST:
        example = "rvtr1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusq6tuarc";
        break;
    }
    return DummyAddressFor(example);
}

void setupAddressWidget(QValidatedLineEdit* widget, QWidget* parent)
{
    // Giving focus to parent passes it on to the address field, so the user can type at once.
    parent->setFocusProxy(widget);
    widget->setFont(fixedPitchFont());
    widget->setPlaceholderText(
        QObject::tr("Enter an Veltrix address (e.g. %1)").arg(QString::fromStdString(DummyAddress())));
    widget->setValidator(new VeltrixAddressEntryValidator(parent));
    widget->setCheckValidator(new VeltrixAddressCheckValidator(parent));
}

// Whether an output is dust depends on the size of its script as well as on its amount, so a
// complete output is built for the address and measured against the node's dust fee rate.
bool isDust(interfaces::Node& node, const QString& address, const CAmount& amount)
{
    const CTxDestination dest{DecodeDestination(address.toStdString())};
    const CScript script{GetScriptForDestination(dest)};
    const CTxOut txOut(amount, script);
    return IsDust(txOut, node.getDustRelayFee());
}

QFont fixedPitchFont(bool use_embedded_font)
{
    if (use_embedded_font) return QFont{FIXED_PITCH_FAMILY};
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void LoadFont(const QString& file_name)
{
    // addApplicationFont answers -1 when the font cannot be loaded.
    const int id{QFontDatabase::addApplicationFont(file_name)};
    assert(id != -1 && "id != -1");
}

int TextWidth(const QFontMetrics& fm, const QString& text) { return fm.horizontalAdvance(text); }

QString PathToQString(const fs::path& path) { return QString::fromStdString(fs::PathToUtf8(path)); }

fs::path QStringToPath(const QString& path) { return fs::PathFromUtf8(path.toStdString()); }

QString getDefaultDataDirectory() { return PathToQString(GetDefaultDataDir()); }

QString WalletDisplayName(const QString& name)
{
    return name.isEmpty() ? "[" + QObject::tr("default wallet") + "]" : name;
}

QString WalletDisplayName(const std::string& name) { return WalletDisplayName(QString::fromStdString(name)); }

void handleCloseWindowShortcut(QWidget* w)
{
    // The shortcut is a child of w and disappears with it.
    QObject::connect(new QShortcut(QKeySequence(QObject::tr("Ctrl+W")), w), &QShortcut::activated, w,
                     &QWidget::close);
}

// For a signal whose sender must wait until the GUI has finished. On the GUI thread itself a
// blocking queued connection would deadlock, waiting for an event loop that cannot run, so a
// direct call is used there.
Qt::ConnectionType blockingGUIThreadConnection()
{
    return QThread::currentThread() != qApp->thread() ? Qt::BlockingQueuedConnection : Qt::DirectConnection;
}

void setClipboard(const QString& str)
{
    QClipboard* clipboard{QApplication::clipboard()};
    clipboard->setText(str, QClipboard::Clipboard);
    // On X11 there is also the selection that the middle mouse button pastes; platforms without
    // one skip this.
    if (clipboard->supportsSelection()) clipboard->setText(str, QClipboard::Selection);
}

QModelIndexList getEntryData(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return {};
    // selectedRows reports a row only when all its columns are selected, so the view has to select
    // whole rows.
    return view->selectionModel()->selectedRows(column);
}

// Looks at the first selected row only, the same one that copyEntryData copies.
bool hasEntryData(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection{getEntryData(view, column)};
    if (selection.isEmpty()) return false;
    return !selection.at(0).data(role).toString().isEmpty();
}

void copyEntryData(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection{getEntryData(view, column)};
    if (!selection.isEmpty()) setClipboard(selection.at(0).data(role).toString());
}

// Kept in a variable, like the one for opening below, so that another function can take the place
// of the real dialog. RunFileDialog calls whichever is set.
FileDialogFn g_get_save_file_name{[](QWidget* parent, const QString& caption, const QString& dir,
                                     const QString& filter, QString* selected_filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
}};
FileDialogFn g_get_open_file_name{[](QWidget* parent, const QString& caption, const QString& dir,
                                     const QString& filter, QString* selected_filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter, selected_filter);
}};

// Inverted greediness makes each ".*" take as little as it can, so the capture ends at the first
// space or bracket: "Images (*.png *.jpg)" gives "png". A filter such as "All files (*)" does not
// match and gives an empty string.
QString ExtractFirstSuffixFromFilter(const QString& filter)
{
    const QRegularExpression filter_re{QStringLiteral(".* \\(\\*\\.(.*)[ \\)]"),
                                       QRegularExpression::InvertedGreedinessOption};
    const QRegularExpressionMatch m{filter_re.match(filter)};
    return m.hasMatch() ? m.captured(1) : QString{};
}

namespace {

QString RunFileDialog(const FileDialogFn& dialog, QWidget* parent, const QString& caption, const QString& dir,
                      const QString& filter, QString* selectedSuffixOut)
{
    const QString my_dir{dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : dir};
    QString selected_filter;
    // A cancelled dialog returns an empty string, which passes through unchanged and is the
    // caller's sign to stop.
    const QString result{QDir::toNativeSeparators(dialog(parent, caption, my_dir, filter, &selected_filter))};
    if (selectedSuffixOut) *selectedSuffixOut = ExtractFirstSuffixFromFilter(selected_filter);
    return result;
}

} // namespace

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selectedSuffixOut)
{
    QString suffix;
    QString result{RunFileDialog(g_get_save_file_name, parent, caption, dir, filter, &suffix)};
    if (selectedSuffixOut) *selectedSuffixOut = suffix;
    // Adds the chosen filter's suffix when the user typed none: with "csv", both "list" and
    // "list." become "list.csv", while "list.txt" is kept. A cancelled dialog stays empty.
    if (!result.isEmpty() && QFileInfo{result}.suffix().isEmpty() && !suffix.isEmpty()) {
        if (!result.endsWith('.')) result.append('.');
        result.append(suffix);
    }
    return result;
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selectedSuffixOut)
{
    return RunFileDialog(g_get_open_file_name, parent, caption, dir, filter, selectedSuffixOut);
}

void bringToFront(QWidget* w)
{
    if (!w) return;
    if (w->isMinimized()) {
        // A plain show would leave a minimised window minimised.
        w->showNormal();
    } else {
        w->show();
    }
    w->raise();
    w->activateWindow();
}

// Samples the four corners and the centre; for a window of 100 by 50 these are (0,0), (99,0),
// (0,49), (99,49) and (50,25). One point covered by something else is enough. w must be a
// top-level window, since each hit is compared through window().
bool isObscured(QWidget* w)
{
    const auto check_point{[w](const QPoint& p) {
        const QWidget* at{QApplication::widgetAt(w->mapToGlobal(p))};
        return at && at->window() == w;
    }};
    return !(check_point(QPoint(0, 0)) && check_point(QPoint(w->width() - 1, 0)) &&
             check_point(QPoint(0, w->height() - 1)) && check_point(QPoint(w->width() - 1, w->height() - 1)) &&
             check_point(QPoint(w->width() / 2, w->height() / 2)));
}

// Returns at once instead of running a nested event loop. The dialog deletes itself when it
// closes, so it must come from new, and a caller that keeps a pointer has to expect it to go.
// Modality is set before show, as it has no effect on a visible window.
void ShowModalDialogAsynchronously(QDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

// By default a progress dialog waits four seconds before it may appear; zero shows it without that
// delay.
void PolishProgressDialog(QProgressDialog* dialog) { dialog->setMinimumDuration(0); }

bool HasPixmap(const QLabel* label) { return !label->pixmap().isNull(); }

void PopupMenu(QMenu* menu, const QPoint& point, QAction* at_action)
{
    // The "minimal" platform (used by tests) can show no menu.
    if (QGuiApplication::platformName() == "minimal") return;
    menu->popup(point, at_action);
}

void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut)
{
    // animateClick shows the button being pressed and does nothing while it is disabled, so the
    // shortcut obeys the same state as the mouse.
    QObject::connect(new QShortcut(shortcut, button), &QShortcut::activated, button,
                     [button] { button->animateClick(); });
}

void PrintSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver)
{
    // Reads the class names through the meta objects, so both pointers must be valid. The
    // description has the form "Sender->Receiver".
    std::string description{sender->metaObject()->className()};
    description += "->";
    description += receiver->metaObject()->className();
    PrintExceptionContinue(exception, description);
}

void LogQtInfo()
{
    // Debian's Qt is linked as shared libraries.
    LogInfo("Qt %s (%s), plugin=%s\n", qVersion(), "dynamic", QGuiApplication::platformName().toStdString());
    const auto plugins{QPluginLoader::staticPlugins()};
    if (plugins.empty()) {
        LogInfo("No static plugins.\n");
    } else {
        LogInfo("Static plugins:\n");
        for (const QStaticPlugin& p : plugins) {
            const QJsonObject meta{p.metaData()};
            LogInfo(" %s, version %d\n", meta.value("className").toString().toStdString(),
                    meta.value("version").toInt());
        }
    }
    LogInfo("Style: %s / %s\n", QApplication::style()->objectName().toStdString(),
            QApplication::style()->metaObject()->className());
    LogInfo("System: %s, %s\n", QSysInfo::prettyProductName().toStdString(), QSysInfo::buildAbi().toStdString());
    for (const QScreen* s : QGuiApplication::screens()) {
        LogInfo("Screen: %s %dx%d, pixel ratio=%.1f\n", s->name().toStdString(), s->size().width(),
                s->size().height(), s->devicePixelRatio());
    }
}

// Names one autostart entry per chain, so the chains can be switched on separately. The main chain
// uses veltrix.desktop, testnet veltrix-testnet.desktop, and any other chain adds its own name
// after the dash. An empty XDG_CONFIG_HOME counts as unset.
fs::path StartupShortcutPath()
{
    const char* config_home{std::getenv("XDG_CONFIG_HOME")};
    fs::path dir;
    if (config_home && *config_home) {
        dir = fs::PathFromUtf8(config_home);
    } else {
        const char* home{std::getenv("HOME")};
        dir = fs::PathFromUtf8(home ? home : "") / ".config";
    }
    // The chain's name, as an unknown one cannot be turned into a ChainType.
    const std::string chain{g_args.GetChainTypeString()};
    std::string name{"veltrix"};
    if (chain == ChainTypeToString(ChainType::TESTNET)) {
        name += "-testnet";
    } else if (chain != ChainTypeToString(ChainType::MAIN)) {
        name += "-" + chain;
    }
    return dir / "autostart" / fs::PathFromUtf8(name + ".desktop");
}

bool GetStartOnSystemStartup()
{
    std::error_code ec;
    // With an error code the call does not throw; a path that cannot be examined counts as no
    // entry.
    return fs::exists(StartupShortcutPath(), ec);
}

// Builds the Exec value with the program in double quotes. A dollar sign becomes two backslashes
// and "$": the string rule reduces these to one backslash, and the quoting rule then yields "$"
// alone. A backslash takes four for the same reason. "/opt/50%/a" is written as "/opt/50%%/a".
QString AutostartExecLine(const QString& program, const std::string& chain)
{
    // The quoting rule puts a backslash before " ` $ and \ inside double
    // quotes; the string rule, undone first by readers, then doubles every
    // backslash. "%" would start a field code.
    QString quoted;
    for (const QChar c : program) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (c == '\r') {
            quoted += "\\r";
        } else {
            quoted += c;
        }
    }
    return "\"" + quoted + "\" -min -chain=" + QString::fromStdString(chain);
}

// Removes the old entry in both cases and writes a new one only when asked to, so enabling again
// refreshes the program path and the chain. Removing a file that does not exist is no error, so
// disabling twice also succeeds.
bool SetStartOnSystemStartup(bool fAutoStart)
{
    const fs::path path{StartupShortcutPath()};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        LogWarning("Could not remove %s: %s\n", fs::PathToUtf8(path), ec.message());
        return false;
    }
    if (!fAutoStart) return true;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        LogWarning("Could not create %s: %s\n", fs::PathToUtf8(path.parent_path()), ec.message());
        return false;
    }
    // QSaveFile writes to a temporary file and renames it on commit, so a half-written entry never
    // takes the final name. commit also returns false after a failed write, which is why write's
    // result is not tested.
    QSaveFile file{PathToQString(path)};
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    const QString text{"[Desktop Entry]\nType=Application\nName=" + QString::fromStdString(CLIENT_NAME) +
                       "\nExec=" + AutostartExecLine(QCoreApplication::applicationFilePath(), g_args.GetChainTypeString()) +
                       "\nTerminal=false\n"};
    file.write(text.toUtf8());
    return file.commit();
}

bool openConfigFile()
{
    const fs::path path{g_args.GetConfigFilePath()};
    {
        // Append mode creates a missing file and leaves an existing one's content alone. The inner
        // block closes it before the editor is started.
        std::ofstream file{path, std::ios_base::app};
        if (!file.good()) return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(PathToQString(path)));
}

void openDebugLogfile()
{
    const fs::path path{LogInstance().m_file_path};
    std::error_code ec;
    if (fs::exists(path, ec)) QDesktopServices::openUrl(QUrl::fromLocalFile(PathToQString(path)));
}

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int _size_threshold, QObject* parent)
    : QObject(parent), size_threshold{_size_threshold}
{
}

// Meant for widgets, as obj is cast without a check. With a threshold of 80, a plain tooltip of 81
// characters is converted and one of 80 is not. setToolTip sends a nested ToolTipChange for the
// new text, so the outer event is stopped here.
bool ToolTipToRichTextFilter::eventFilter(QObject* obj, QEvent* evt)
{
    if (evt->type() == QEvent::ToolTipChange) {
        auto* widget{static_cast<QWidget*>(obj)};
        const QString tooltip{widget->toolTip()};
        if (tooltip.size() > size_threshold && !tooltip.startsWith("<qt") && !Qt::mightBeRichText(tooltip)) {
            // Rich text wraps; the new tooltip starts with "<qt" and passes.
            widget->setToolTip("<qt>" + HtmlEscape(tooltip, true) + "</qt>");
            return true;
        }
    }
    return QObject::eventFilter(obj, evt);
}

void QueuedCalls::post(std::function<void()> call)
{
    std::lock_guard lock{m_mutex};
    // An empty list means that no wake-up is pending, because runPosted empties it under the same
    // mutex.
    const bool first{m_calls.empty()};
    m_calls.push_back(std::move(call));
    // One wake-up serves every call posted before it runs. Posted under the
    // mutex: posting reads this object, which the owner's thread may delete
    // as soon as the call has run.
    if (first) {
        [[maybe_unused]] const bool invoked{QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection)};
        assert(invoked);
    }
}

// Takes the whole list in one swap and runs it with the mutex released, so a call may itself post
// without deadlocking. Such a new call finds m_calls empty, asks for another wake-up and runs in
// the next round. The list is local, so it outlives this object if a call deletes it.
void QueuedCalls::runPosted()
{
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock{m_mutex};
        calls.swap(m_calls);
    }
    // A call may delete the owner, and this with it: the rest are dropped,
    // as Qt drops the events of a deleted receiver.
    const QPointer<QueuedCalls> alive{this};
    for (const auto& call : calls) {
        if (!alive) break;
        call();
    }
}

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        auto* focus_out{static_cast<QFocusEvent*>(event)};
        // Opening the label's context menu also takes the focus, and the selection must survive
        // that for Copy to work.
        if (focus_out->reason() != Qt::PopupFocusReason) {
            if (auto* label{qobject_cast<QLabel*>(watched)}) {
                const Qt::TextInteractionFlags flags{label->textInteractionFlags()};
                // Switching text interaction off discards the selection; putting the old flags
                // back makes the text selectable again.
                label->setTextInteractionFlags(Qt::NoTextInteraction);
                label->setTextInteractionFlags(flags);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

// Keeps the style pointer without owning it and uses it at every redraw, so the style must outlive
// the label.
ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent)
    : QLabel{parent}, m_platform_style{platform_style}
{
    assert(m_platform_style);
}

// Remembers the image name and size, because updateThemedPixmap has to render the icon anew
// whenever the colours change.
void ThemedLabel::setThemedPixmap(const QString& image_filename, int width, int height)
{
    m_image_filename = image_filename;
    m_pixmap_width = width;
    m_pixmap_height = height;
    updateThemedPixmap();
}

void ThemedLabel::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) updateThemedPixmap();
    QLabel::changeEvent(e);
}

void ThemedLabel::updateThemedPixmap()
{
    setPixmap(m_platform_style->SingleColorIcon(m_image_filename).pixmap(m_pixmap_width, m_pixmap_height));
}

ClickableLabel::ClickableLabel(const PlatformStyle* platform_style, QWidget* parent)
    : ThemedLabel{platform_style, parent}
{
}

// The point is relative to the label's own top-left corner, not to the screen.
void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // The signal is sent before the base class handles the key; the address dialog connects it
        // to its reject slot.
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

} // namespace GUIUtil

// Puts only plain text on the clipboard, so fonts and colours from the view are not pasted
// elsewhere. The caller takes ownership of the returned object.
QMimeData* PlainCopyTextEdit::createMimeDataFromSelection() const
{
    auto* mime{new QMimeData};
    mime->setText(textCursor().selection().toPlainText());
    return mime;
}
