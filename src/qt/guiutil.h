// Small services of the GUI shared by its windows: HTML escaping and links,
// durations, fonts, paths, wallet names, the close shortcut, the thread
// connection rule and the Qt diagnostics written to the log at start-up.
// GUI thread only, except blockingGUIThreadConnection and the pure text
// functions (HtmlEscape, MakeHtmlLink, formatNiceTimeOffset, paths).
#ifndef VELTRIX_QT_GUIUTIL_H
#define VELTRIX_QT_GUIUTIL_H

#include <util/fs.h>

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
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

class PlatformStyle;
class QEvent;
class QMouseEvent;
class QWidget;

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
