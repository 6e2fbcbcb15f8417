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
#include <QString>
#include <Qt>

#include <cstdint>
#include <string>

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

// Qt version, plugins, style, system and screens, one log line each.
void LogQtInfo();

} // namespace GUIUtil

#endif // VELTRIX_QT_GUIUTIL_H
