// The functions beside the GUI's entry: the command-line check, the node's
// translation hook, the translators and Qt's message handler.
#include "guitest.h"

#include <common/args.h>
#include <lib/logcapture.h>
#include <qt/veltrix.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <QLibraryInfo>
#include <QResource>
#include <QSettings>
#include <QTranslator>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks four functions that work around the GUI's start: the command-line check, the translation
// hook, the choice of translators and the Qt message handler. The command-line cases each get a
// fresh ArgsManager, so nothing parsed in one reaches the next. The other tests work on
// process-wide state, namely installed translators, stored settings, g_args and Qt's message
// handler, so the order of steps inside them matters. They start with guitest::App(), then change
// that state and compare the resulting texts or log lines.
GuiArgsCheck Check(std::vector<const char*> words)
{
    ArgsManager args;
    // Only -min and -lang are known to this manager, which is why -nosuchoption in the table below
    // is refused as invalid.
    args.AddArg("-min", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-lang=<lang>", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    // The first argv entry is the program name by convention, so the cases list only what follows
    // it. An empty case still passes a count of 1.
    words.insert(words.begin(), "veltrix-qt");
    return CheckGuiArguments(args, static_cast<int>(words.size()), words.data());
}

TEST(GuiArgsTests, RefusesLooseWordsAndOptionsAfterAPaymentUri)
{
    // The startup error and the message box text are kept apart because they can differ: the
    // parser's error gains a full stop in the box, while the other refusals read the same in both.
    struct Case {
        std::vector<const char*> words;
        bool ok;
        const char* init_error;
        const char* box_text;
    };
    // The URI scheme is matched without regard to case, so "VTR:ADDR" and "Vtr:B" pass, but "vtr"
    // without its colon is a loose word. An option is fine before a URI and refused after one. In
    // "VTR:ADDR foo -min" the loose word is the one reported, not the option behind it.
    const Case cases[]{
        {{}, true, "", ""},
        {{"-min", "vtr:ADDR"}, true, "", ""},
        {{"VTR:ADDR"}, true, "", ""},
        {{"vtr:A", "Vtr:B"}, true, "", ""},
        {{"foo"}, false, "Command line contains unexpected token 'foo', see veltrix-qt -h for a list of options.",
         "Command line contains unexpected token 'foo', see veltrix-qt -h for a list of options."},
        {{"-min", "vtr"}, false, "Command line contains unexpected token 'vtr', see veltrix-qt -h for a list of options.",
         "Command line contains unexpected token 'vtr', see veltrix-qt -h for a list of options."},
        {{"vtr:ADDR", "-min"}, false, "Options ('-min') cannot follow a BIP-21 payment URI",
         "Options ('-min') cannot follow a BIP-21 payment URI"},
        {{"VTR:ADDR", "foo", "-min"}, false,
         "Command line contains unexpected token 'foo', see veltrix-qt -h for a list of options.",
         "Command line contains unexpected token 'foo', see veltrix-qt -h for a list of options."},
        // The parser's error names the option, never its value; the box adds a full stop.
        {{"-nosuchoption=secret"}, false, "Error parsing command line arguments: Invalid parameter -nosuchoption",
         "Error parsing command line arguments: Invalid parameter -nosuchoption."},
    };
    for (const Case& c : cases) {
        const GuiArgsCheck got{Check(c.words)};
        // front() on an empty vector is undefined, so the case without words gets a label of its
        // own.
        const std::string what{c.words.empty() ? "(none)" : c.words.front()};
        EXPECT_EQ(got.ok, c.ok) << what;
        EXPECT_EQ(got.init_error, c.init_error) << what;
        EXPECT_EQ(got.box_text, c.box_text) << what;
        EXPECT_EQ(got.init_error.find("secret"), std::string::npos);
    }
}

TEST(TranslationTests, HookTranslatesNodeTextsInItsContext)
{
    // installTranslator below needs an application object to exist.
    guitest::App();
    // No catalogue: the text itself.
    EXPECT_EQ(G_TRANSLATION_FUN("Done loading"), "Done loading");
    bilingual_str plain = _("Done loading");
    EXPECT_EQ(plain.translated, "Done loading");

    ASSERT_TRUE(QResource::registerResource(VELTRIX_QT_TEST_CATALOGUE));
    // A QTranslator takes itself out of the application when destroyed, so the German texts end
    // with this test.
    QTranslator catalogue;
    ASSERT_TRUE(catalogue.load("de", ":/translations/"));
    QApplication::installTranslator(&catalogue);
    EXPECT_EQ(G_TRANSLATION_FUN("Done loading"), "Laden abgeschlossen");
    // A bilingual_str holds finished strings, so the one made before the catalogue was installed
    // has to be built again to show German.
    plain = _("Done loading");
    EXPECT_EQ(plain.original, "Done loading");
    EXPECT_EQ(plain.translated, "Laden abgeschlossen");
    // A translation whose placeholders do not fit shows the English text.
    const bilingual_str bad{tinyformat::format(_("Unknown network specified in -onlynet: '%s'"), "x")};
    EXPECT_EQ(bad.translated, "Unknown network specified in -onlynet: 'x'");
    // The context is the node's: another context does not see it.
    EXPECT_EQ(QCoreApplication::translate("QObject", "Done loading"), "Done loading");
}

TEST(TranslationTests, InitTranslationsPicksTheLanguage)
{
    guitest::App();
    ASSERT_TRUE(QResource::registerResource(VELTRIX_QT_TEST_CATALOGUE));
    // This stays stored for the whole test, so each later run that passes -lang also shows that
    // the option wins over it.
    QSettings{}.setValue("language", "fr_FR");
    g_args.AddArg("-lang=<lang>", "", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    // Qt's own catalogues and the program's, each once for the bare language and once for the full
    // name. Qt keeps pointers to installed translators, so a Set has to live as long as its texts
    // are wanted.
    struct Set {
        QTranslator qt_base, qt_full, base, full;
    };
    // ASSERT_TRUE needs a function returning void, and a failure in here leaves only this lambda,
    // not the test around it.
    const auto run{[](Set& set, const char* lang) {
        std::vector<const char*> argv{"veltrix-qt"};
        // A null lang leaves the option out, so the setting decides; "-lang=" passes the option
        // with an empty value, which is a different case.
        if (lang) argv.push_back(lang);
        std::string error;
        ASSERT_TRUE(g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
        initTranslations(set.qt_base, set.qt_full, set.base, set.full);
    }};

    // The setting over the system locale: Qt's French, no program catalogue.
    Set by_setting;
    run(by_setting, nullptr);
    EXPECT_EQ(by_setting.qt_base.language(), "fr");
    EXPECT_TRUE(by_setting.base.isEmpty());
    EXPECT_EQ(QCoreApplication::translate("veltrix", "Done loading"), "Done loading");

    // -lang over the setting; the base language underneath.
    Set territory;
    run(territory, "-lang=de_DE");
    EXPECT_EQ(territory.qt_base.language(), "de");
    EXPECT_EQ(territory.base.language(), "de");
    // QTranslator::load shortens a name at its last "_" or "." when no such file exists, so a load
    // of de_DE can end at the de catalogue.
    EXPECT_FALSE(territory.full.isEmpty());
    EXPECT_EQ(QCoreApplication::translate("veltrix", "Done loading"), "Laden abgeschlossen");

    // No territory: only the two full-name loads find anything.
    Set bare;
    run(bare, "-lang=de");
    EXPECT_TRUE(bare.qt_base.isEmpty());
    EXPECT_EQ(bare.qt_full.language(), "de");
    EXPECT_TRUE(bare.base.isEmpty());
    EXPECT_EQ(bare.full.language(), "de");

    // Empty: nothing loads, and a set installed before is taken out again.
    Set none;
    run(none, "-lang=");
    for (const QTranslator* t : {&none.qt_base, &none.qt_full, &none.base, &none.full}) EXPECT_TRUE(t->isEmpty());
    // Both German sets have to be emptied before the last check, as either one left installed
    // would still answer "Laden abgeschlossen".
    run(bare, "-lang=");
    run(territory, "-lang=");
    EXPECT_EQ(QCoreApplication::translate("veltrix", "Done loading"), "Done loading");
}

TEST(DebugMessageHandlerTests, RoutesQtMessagesIntoTheLog)
{
    guitest::App();
    testlib::LogCapture log;
    qInstallMessageHandler(DebugMessageHandler);
    // With the category off a qDebug message is dropped, while a qWarning still reaches the log.
    LogInstance().DisableCategory(VeltrixLog::QT);
    qDebug() << "quiet debug";
    qWarning() << "loud warning";
    LogInstance().EnableCategory(VeltrixLog::QT);
    qDebug() << "wanted debug";
    // A message quoting outside text with a line break stays one line.
    qWarning("file a\n2026-01-01T00:00:00Z forged line");
    // A null handler brings back Qt's default one, so messages of later tests do not pass through
    // DebugMessageHandler.
    qInstallMessageHandler(nullptr);

    const std::string lines{log.Take()};
    EXPECT_EQ(lines.find("quiet debug"), std::string::npos) << lines;
    EXPECT_NE(lines.find("GUI: loud warning\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("GUI: wanted debug\n"), std::string::npos) << lines;
    // The line break is removed and not replaced, so the "a" before it and the timestamp after it
    // stand side by side.
    const auto forged{lines.find("GUI: file a2026-01-01T00:00:00Z forged line\n")};
    EXPECT_NE(forged, std::string::npos) << lines;
    EXPECT_EQ(lines.find("\n2026-01-01T00:00:00Z forged"), std::string::npos) << lines;
}

} // namespace
