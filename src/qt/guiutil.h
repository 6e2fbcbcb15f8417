// Small services of the GUI shared by its windows: HTML escaping and links,
// the text forms of durations, sizes, dates and network values, payment
// URIs, address fields, fonts, paths, wallet names, the close shortcut, the
// thread connection rule and the Qt diagnostics written to the log at
// start-up. GUI thread only, except blockingGUIThreadConnection and the pure
// text functions (the formatters, the payment URI, paths).
#ifndef VELTRIX_QT_GUIUTIL_H
#define VELTRIX_QT_GUIUTIL_H

#include <consensus/amount.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <util/fs.h>

#include <QDate>
#include <QDateTime>
#include <QUrl>

#include <QFont>
#include <QFontMetrics>
#include <QItemDelegate>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QProgressBar>
#include <QString>
#include <QTextEdit>
#include <Qt>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QModelIndexList>
#include <QProgressDialog>

#include <util/check.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class PlatformStyle;
class QValidatedLineEdit;
class SendCoinsRecipient;
class QEvent;
class QMouseEvent;
class QWidget;

namespace interfaces {
class Node;
}

namespace GUIUtil {

// Family of the embedded fixed-pitch font (DejaVu Sans Mono, ":/fonts/monospace").
inline constexpr const char* FIXED_PITCH_FAMILY{"DejaVu Sans Mono"};

// Qt's HTML escaping; with multi_line every "\n" then becomes "<br>\n".
QString HtmlEscape(const QString& str, bool multi_line = false);
QString HtmlEscape(const std::string& str, bool multi_line = false);
// Every case-sensitive occurrence of link in source becomes a link to it.
QString MakeHtmlLink(const QString& source, const QString& link);

// "5 second(s)" ... "1 year(s) and 2 week(s)"; divisions truncate.
QString formatNiceTimeOffset(int64_t secs);

// The system locale's short date, a space and "hh:mm", in local time.
QString dateTimeStr(const QDateTime& datetime);
QString dateTimeStr(qint64 nTime);
// The first valid moment of the date in local time (not 00:00 on a day that
// begins with a daylight-saving jump).
QDateTime StartOfDay(const QDate& date);

// "1 d 1 h 1 m 1 s"; zero parts are left out, "0 s" for zero.
QString formatDurationStr(std::chrono::seconds dur);
// The age of a connection by the node clock, in its largest whole unit.
QString FormatPeerAge(std::chrono::seconds time_connected);
// "N/A" for no measurement (0 or the largest value), else whole ms.
QString formatPingTime(std::chrono::microseconds ping_time);
QString formatTimeOffset(int64_t time_offset);
// Decimal units: B, kB, MB, GB.
QString formatBytes(uint64_t bytes);

// A value outside the seven named networks is a programming error.
QString NetworkToQString(Network net);
QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction);
// The names of the set bits joined by ", ", "None" for none.
QString formatServicesStr(quint64 mask);

// The largest size from font_size down, in steps of 0.5, at which text is
// narrower than width; the first size below minPointSize when none fits.
qreal calculateIdealFontSize(int width, const QString& text, QFont font, qreal minPointSize = 4,
                             qreal startPointSize = 14);

// The "vtr:" payment URI of a recipient; a bech32 address of the active
// network goes in upper case, which QR codes store more compactly.
QString formatPaymentURI(const SendCoinsRecipient& info);
// Reads a payment URI. On success, and only then, *out (when given) is
// overwritten. Refuses unknown "req-" items and amounts outside 0..MAX_MONEY;
// the address itself is not checked.
bool parsePaymentURI(const QUrl& uri, SendCoinsRecipient* out);
bool parsePaymentURI(QString uri, SendCoinsRecipient* out);

// The example of the placeholder: example unless it is a valid address on
// the active network, then the empty text.
std::string DummyAddressFor(const std::string& example);
// The active network's example address, which never decodes.
std::string DummyAddress();
// Fixed-pitch font, the network's example as placeholder, the entry and the
// check validators (children of parent, whose focus proxy widget becomes).
void setupAddressWidget(QValidatedLineEdit* widget, QWidget* parent);
// Whether an output of amount to address would be dust at the node's fee.
bool isDust(interfaces::Node& node, const QString& address, const CAmount& amount);

// With use_embedded_font the embedded family, else the system's fixed font.
QFont fixedPitchFont(bool use_embedded_font = false);
// Registers a font file of the resources; a failure is a programming error.
void LoadFont(const QString& file_name);
int TextWidth(const QFontMetrics& fm, const QString& text);

QString PathToQString(const fs::path& path);
fs::path QStringToPath(const QString& path);
// The default data directory; throws as GetDefaultDataDir does (HOME unset).
QString getDefaultDataDirectory();

// "[default wallet]" for the unnamed wallet, else the name.
QString WalletDisplayName(const QString& name);
QString WalletDisplayName(const std::string& name);

// A translated "Ctrl+W" on w that closes it.
void handleCloseWindowShortcut(QWidget* w);

// Direct on the application's thread, blocking queued from any other.
Qt::ConnectionType blockingGUIThreadConnection();

// The clipboard, and the selection too where the platform has one.
void setClipboard(const QString& str);
// The selected rows of view for column; empty for a null view.
QModelIndexList getEntryData(const QAbstractItemView* view, int column);
bool hasEntryData(const QAbstractItemView* view, int column, int role);
// The first selected row's data only.
void copyEntryData(const QAbstractItemView* view, int column, int role = Qt::EditRole);

// Qt's static file dialogs, replaceable so that tests can answer them.
using FileDialogFn = std::function<QString(QWidget* parent, const QString& caption, const QString& dir,
                                           const QString& filter, QString* selected_filter)>;
extern FileDialogFn g_get_save_file_name;
extern FileDialogFn g_get_open_file_name;
// The suffix of the filter's first "(*.x" pattern, "" without one.
QString ExtractFirstSuffixFromFilter(const QString& filter);
// A name without a suffix gets the selected filter's suffix appended.
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selectedSuffixOut);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selectedSuffixOut);

void bringToFront(QWidget* w);
// True when another window covers a corner or the centre of w.
bool isObscured(QWidget* w);
// Application-modal, deleted on close, shown without waiting.
void ShowModalDialogAsynchronously(QDialog* dialog);
void PolishProgressDialog(QProgressDialog* dialog);
bool HasPixmap(const QLabel* label);
// Nothing on the "minimal" platform, which cannot show a menu.
void PopupMenu(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);
// key clicks button (animated, so its clicked signal follows).
void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut);

// Logs an exception that escaped a slot, with "Sender->Receiver" as context.
void PrintSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver);

// Connects signal to slot so that an exception thrown by the slot never
// reaches Qt's event loop: it is logged and handed by name to the
// application object's handleNonFatalException (a NonFatalCheckError) or
// handleRunawayException (anything else).
template <typename Sender, typename Signal, typename Receiver, typename Slot>
auto ExceptionSafeConnect(Sender sender, Signal signal, Receiver receiver, Slot method,
                          Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](auto&&... args) {
            bool ok{true};
            try {
                (receiver->*method)(std::forward<decltype(args)>(args)...);
            } catch (const NonFatalCheckError& e) {
                PrintSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleNonFatalException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (const std::exception& e) {
                PrintSlotException(&e, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, QString::fromStdString(e.what())));
            } catch (...) {
                PrintSlotException(nullptr, sender, receiver);
                ok = QMetaObject::invokeMethod(qApp, "handleRunawayException", blockingGUIThreadConnection(),
                                               Q_ARG(QString, "Unknown failure occurred."));
            }
            assert(ok);
        },
        type);
}

// Qt version, plugins, style, system and screens, one log line each.
void LogQtInfo();

// Start at login is an XDG autostart desktop file named after the network.
fs::path StartupShortcutPath();
bool GetStartOnSystemStartup();
// True when the file is as asked: written, or removed (a missing one too).
bool SetStartOnSystemStartup(bool fAutoStart);
// The Exec value that starts program minimized on chain, quoted and
// escaped by the Desktop Entry rules, so no path runs anything else.
QString AutostartExecLine(const QString& program, const std::string& chain);
// Creates the configuration file when missing and hands it to the desktop.
bool openConfigFile();
// Hands the debug log to the desktop when it exists.
void openDebugLogfile();

// Installed on the application: a plain tooltip longer than size_threshold
// characters becomes escaped rich text, so that it wraps.
class ToolTipToRichTextFilter : public QObject
{
    Q_OBJECT

public:
    explicit ToolTipToRichTextFilter(int size_threshold, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* obj, QEvent* evt) override;

private:
    int size_threshold;
};

// Installed on the application: a label that loses the focus, other than to
// a popup (its context menu), drops its text selection.
class LabelOutOfFocusEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit LabelOutOfFocusEventFilter(QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Runs calls posted from any thread on its own thread, in the order posted.
// What a call captures is handed over under a mutex of ours: Qt's event
// queue locks inside Qt, where a thread checker cannot see the hand-over.
class QueuedCalls : public QObject
{
    Q_OBJECT

public:
    explicit QueuedCalls(QObject* parent) : QObject(parent) {}
    void post(std::function<void()> call);

private Q_SLOTS:
    void runPosted();

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_calls; // guarded by m_mutex
};

// A label showing a resource icon in the platform style's single colour,
// redrawn when the palette changes.
class ThemedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ThemedLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    void setThemedPixmap(const QString& image_filename, int width, int height);

protected:
    void changeEvent(QEvent* e) override;

private:
    void updateThemedPixmap();

    const PlatformStyle* m_platform_style;
    QString m_image_filename;
    int m_pixmap_width{0};
    int m_pixmap_height{0};
};

class ClickableLabel : public ThemedLabel
{
    Q_OBJECT

public:
    explicit ClickableLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);

Q_SIGNALS:
    // The release position in widget coordinates.
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ClickableProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    using QProgressBar::QProgressBar;

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit ItemDelegate(QObject* parent) : QItemDelegate(parent) {}

Q_SIGNALS:
    void keyEscapePressed();

private:
    bool eventFilter(QObject* object, QEvent* event) override;
};

} // namespace GUIUtil

// A text edit whose copies and drags carry the selection's plain text only.
class PlainCopyTextEdit : public QTextEdit
{
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

#endif // VELTRIX_QT_GUIUTIL_H
