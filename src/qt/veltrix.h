// The entry of veltrix-qt and the functions beside it: the check of the
// command line, Qt's message handler, the translators and the settings-file
// error boxes. GUI thread, except DebugMessageHandler (any thread that emits
// a Qt message).
#ifndef VELTRIX_QT_VELTRIX_H
#define VELTRIX_QT_VELTRIX_H

#include <qt/guiargs.h>
#include <util/translation.h>

#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

class ArgsManager;
class QMessageLogContext;
class QTranslator;

// The six options of the GUI, in the help category "UI Options:".
void SetupUIArgs(ArgsManager& args);

void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// (Re)installs the four translators: Qt's base language and language with
// territory, then the program's; later ones take precedence.
void initTranslations(QTranslator& qt_base, QTranslator& qt_full, QTranslator& base, QTranslator& full);

// The box of an unreadable settings file; true: abort the start-up.
bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details);
// The box of a settings file that cannot be written.
void ErrorSettingsWrite(const bilingual_str& error, const std::vector<std::string>& details);

#endif // VELTRIX_QT_VELTRIX_H
