#include <qt/guiutil.h>

#include <qt/platformstyle.h>

#include <common/args.h>
#include <logging.h>
#include <util/exception.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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
#include <QTextDocumentFragment>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonObject>
#include <QKeySequence>
#include <QPluginLoader>
#include <QScreen>
#include <QShortcut>
#include <QStaticPlugin>
#include <QStyle>
#include <QSysInfo>
#include <QThread>
#include <QWidget>

#include <cassert>

namespace GUIUtil {

QString HtmlEscape(const QString& str, bool multi_line)
{
    QString escaped{str.toHtmlEscaped()};
    if (multi_line) escaped.replace("\n", "<br>\n");
    return escaped;
}

QString HtmlEscape(const std::string& str, bool multi_line)
{
    return HtmlEscape(QString::fromStdString(str), multi_line);
}

QString MakeHtmlLink(const QString& source, const QString& link)
{
    return QString{source}.replace(link, QLatin1String("<a href=\"") + link + QLatin1String("\">") + link +
                                             QLatin1String("</a>"));
}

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
    const QString weeks{QObject::tr("%n week(s)", "", n((secs % YEAR_IN_SECONDS) / WEEK_IN_SECONDS))};
    return QObject::tr("%1 and %2").arg(years, weeks);
}

QFont fixedPitchFont(bool use_embedded_font)
{
    if (use_embedded_font) return QFont{FIXED_PITCH_FAMILY};
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void LoadFont(const QString& file_name)
{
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
    QObject::connect(new QShortcut(QKeySequence(QObject::tr("Ctrl+W")), w), &QShortcut::activated, w,
                     &QWidget::close);
}

Qt::ConnectionType blockingGUIThreadConnection()
{
    return QThread::currentThread() != qApp->thread() ? Qt::BlockingQueuedConnection : Qt::DirectConnection;
}

void setClipboard(const QString& str)
{
    QClipboard* clipboard{QApplication::clipboard()};
    clipboard->setText(str, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(str, QClipboard::Selection);
}

QModelIndexList getEntryData(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return {};
    return view->selectionModel()->selectedRows(column);
}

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

FileDialogFn g_get_save_file_name{[](QWidget* parent, const QString& caption, const QString& dir,
                                     const QString& filter, QString* selected_filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
}};
FileDialogFn g_get_open_file_name{[](QWidget* parent, const QString& caption, const QString& dir,
                                     const QString& filter, QString* selected_filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter, selected_filter);
}};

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
        w->showNormal();
    } else {
        w->show();
    }
    w->raise();
    w->activateWindow();
}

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

void ShowModalDialogAsynchronously(QDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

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
    QObject::connect(new QShortcut(shortcut, button), &QShortcut::activated, button,
                     [button] { button->animateClick(); });
}

void PrintSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver)
{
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

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int _size_threshold, QObject* parent)
    : QObject(parent), size_threshold{_size_threshold}
{
}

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

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        auto* focus_out{static_cast<QFocusEvent*>(event)};
        if (focus_out->reason() != Qt::PopupFocusReason) {
            if (auto* label{qobject_cast<QLabel*>(watched)}) {
                const Qt::TextInteractionFlags flags{label->textInteractionFlags()};
                label->setTextInteractionFlags(Qt::NoTextInteraction);
                label->setTextInteractionFlags(flags);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent)
    : QLabel{parent}, m_platform_style{platform_style}
{
    assert(m_platform_style);
}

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

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

} // namespace GUIUtil

QMimeData* PlainCopyTextEdit::createMimeDataFromSelection() const
{
    auto* mime{new QMimeData};
    mime->setText(textCursor().selection().toPlainText());
    return mime;
}
