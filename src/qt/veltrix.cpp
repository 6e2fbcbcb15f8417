#include <qt/veltrix.h>

#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>


// Texts of the node core are translated in the context "veltrix"; without a
// catalogue Qt returns the text itself.
const TranslateFn G_TRANSLATION_FUN{[](const char* text) {
    return QCoreApplication::translate("veltrix", text).toStdString();
}};

void SetupUIArgs(ArgsManager& args)
{
    args.AddArg("-choosedatadir", tinyformat::format("Choose data directory on startup (default: %u)", false),
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)",
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-min", "Start minimized", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", ArgsManager::ANY_VALUE,
                OptionsCategory::UI);
    args.AddArg("-splash", tinyformat::format("Show splash screen on startup (default: %u)", true),
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-uiplatform",
                tinyformat::format("Select platform to customize UI for (one of windows, macosx, other; default: %s)",
                                   "windows"),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::UI);
}

void DebugMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    // Qt messages can quote outside text (file names, URIs): a line break in
    // one must not start a forged log line.
    const std::string text{SanitizeString(msg.toStdString())};
    if (type == QtDebugMsg) {
        LogDebug(VeltrixLog::QT, "GUI: %s\n", text);
    } else {
        LogInfo("GUI: %s\n", text);
    }
}

void initTranslations(QTranslator& qt_base, QTranslator& qt_full, QTranslator& base, QTranslator& full)
{
    for (QTranslator* t : {&qt_base, &qt_full, &base, &full}) QApplication::removeTranslator(t);

    QString lang_territory{QLocale::system().name()};
    const QString setting{QSettings{}.value("language", "").toString()};
    if (!setting.isEmpty()) lang_territory = setting;
    lang_territory = QString::fromStdString(g_args.GetArg("-lang", lang_territory.toStdString()));

    // No "_": no base language, and its two loads find nothing.
    const qsizetype cut{lang_territory.lastIndexOf('_')};
    const QString lang{cut < 0 ? QString{} : lang_territory.left(cut)};

    const QString qt_dir{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    if (!lang.isEmpty() && qt_base.load("qt_" + lang, qt_dir)) QApplication::installTranslator(&qt_base);
    if (!lang_territory.isEmpty() && qt_full.load("qt_" + lang_territory, qt_dir)) {
        QApplication::installTranslator(&qt_full);
    }
    if (!lang.isEmpty() && base.load(lang, ":/translations/")) QApplication::installTranslator(&base);
    if (!lang_territory.isEmpty() && full.load(lang_territory, ":/translations/")) {
        QApplication::installTranslator(&full);
    }
}

namespace {

QMessageBox::StandardButton SettingsErrorBox(const bilingual_str& error, const std::vector<std::string>& details,
                                             const QString& informative, QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button)
{
    QMessageBox box(QMessageBox::Critical, "Veltrix", QString::fromStdString(tinyformat::format("%s.", error.translated)),
                    buttons, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setInformativeText(informative);
    QStringList lines;
    for (const std::string& d : details) lines << QString::fromStdString("- " + d);
    box.setDetailedText(lines.join("\n"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details)
{
    return SettingsErrorBox(error, details,
                            QObject::tr("Do you want to reset settings to default values, or to abort without making "
                                        "changes?"),
                            QMessageBox::Reset | QMessageBox::Abort, QMessageBox::Reset) == QMessageBox::Abort;
}

void ErrorSettingsWrite(const bilingual_str& error, const std::vector<std::string>& details)
{
    SettingsErrorBox(error, details,
                     QObject::tr("A fatal error occurred. Check that settings file is writable, or try running with "
                                 "-nosettings."),
                     QMessageBox::Ok, QMessageBox::Ok);
}
