// The options dialog's proxy address check and its chooser of the font for
// amounts, with Qt's font dialog answered by the test.
#include "apprig.h"

#include <common/args.h>
#include <logging.h>

#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QFontInfo>
#include <QLabel>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ProxyValidatorTests, AcceptsOnlyAValidAddressWithoutAPort)
{
    guitest::App();
    const ProxyAddressValidator v{nullptr};
    for (const auto& [text, state] : std::vector<std::pair<QString, QValidator::State>>{
             {"127.0.0.1", QValidator::Acceptable},
             {"::1", QValidator::Acceptable},
             {"[::1]", QValidator::Acceptable},
             {"10.1.2.3", QValidator::Acceptable},
             {"127.0.0.1:9050", QValidator::Invalid}, // the port has its own field
             {"[::1]:9050", QValidator::Invalid},
             {"1.2.3.4:0", QValidator::Invalid}, // a port of 0 fails the split
             {"localhost", QValidator::Invalid}, // no name resolution
             {"0.0.0.0", QValidator::Invalid},
             {"::", QValidator::Invalid},
             {"255.255.255.255", QValidator::Invalid},
             {"", QValidator::Invalid},
             {"not an address", QValidator::Invalid},
         }) {
        QString input{text};
        int pos{3};
        EXPECT_EQ(v.validate(input, pos), state) << text.toStdString();
        EXPECT_EQ(input, text);
        EXPECT_EQ(pos, 3);
    }
}

// A widget's font also carries what it inherits (the size of a font that
// sets none); compare what the choice sets.
std::string Shown(const QFont& f)
{
    std::string s{f.family().toStdString() + " " + std::to_string(f.weight())};
    if (f.resolveMask() & QFont::SizeResolved) s += " " + std::to_string(f.pointSize());
    return s;
}

// Answers the font dialog with font, or cancels it when font is null.
struct FontDialogAnswer {
    std::optional<QFont> font;
    int asked{0};
    FontDialogAnswer()
    {
        g_get_font = [this](bool* ok, const QFont& initial, QWidget*) {
            ++asked;
            EXPECT_EQ(initial, GUIUtil::fixedPitchFont(false));
            *ok = font.has_value();
            return font.value_or(QFont{});
        };
    }
};

TEST(FontChooserTests, OffersTheFixedEntriesAndInsertsCustomFonts)
{
    guitest::App();
    InitGuiResources();
    GUIUtil::LoadFont(":/fonts/monospace");
    FontDialogAnswer answer;
    QWidget parent;
    auto* cb{new QComboBox{&parent}};
    auto* preview{new QLabel{&parent}};
    setupFontOptions(cb, preview);
    ASSERT_EQ(cb->count(), 3);
    EXPECT_EQ(cb->itemText(0), QString{"Embedded \"%1\""}.arg(GUIUtil::FIXED_PITCH_FAMILY));
    EXPECT_EQ(cb->itemText(0), "Embedded \"" + QFontInfo(GUIUtil::fixedPitchFont(true)).family() + "\"");
    EXPECT_EQ(cb->itemText(1), "Default system font \"" + QFontInfo(GUIUtil::fixedPitchFont(false)).family() + "\"");
    EXPECT_EQ(cb->itemText(2), QString::fromUtf8("Custom\xe2\x80\xa6"));
    EXPECT_FALSE(cb->itemData(2).isValid());
    EXPECT_EQ(Shown(preview->font()), Shown(OptionsModel::fontForChoice(OptionsModel::FontChoiceAbstract::Embedded)));

    // Cancelled: the previous entry again, the preview as it was.
    cb->setCurrentIndex(1);
    const QFont shown{preview->font()};
    EXPECT_EQ(shown.weight(), QFont::Bold);
    cb->setCurrentIndex(2);
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(cb->currentIndex(), 1);
    EXPECT_EQ(Shown(preview->font()), Shown(shown));
    EXPECT_EQ(cb->count(), 3);

    // Chosen: a first entry named after the family, and the same font again
    // selects it.
    QFont chosen{GUIUtil::FIXED_PITCH_FAMILY, 17};
    answer.font = chosen;
    cb->setCurrentIndex(2);
    ASSERT_EQ(cb->count(), 4);
    EXPECT_EQ(cb->currentIndex(), 0);
    EXPECT_EQ(cb->itemText(0), QFontInfo(chosen).family());
    EXPECT_EQ(cb->itemData(0).value<OptionsModel::FontChoice>(), OptionsModel::FontChoice{chosen});
    EXPECT_EQ(Shown(preview->font()), Shown(chosen));
    EXPECT_EQ(preview->font().pointSize(), 17);
    cb->setCurrentIndex(3);
    EXPECT_EQ(cb->count(), 4);
    EXPECT_EQ(cb->currentIndex(), 0);
    EXPECT_EQ(answer.asked, 2 + 1);

    // A stored custom font not yet listed is inserted first and selected.
    QFont stored{GUIUtil::FIXED_PITCH_FAMILY, 9};
    EXPECT_EQ(setFontChoice(cb, stored), 0);
    EXPECT_EQ(cb->count(), 5);
    EXPECT_EQ(Shown(preview->font()), Shown(stored));
    EXPECT_EQ(setFontChoice(cb, OptionsModel::FontChoiceAbstract::BestSystem), 3);
}

} // namespace

namespace {

// Takes the desktop's file URLs instead of xdg-open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

TEST(DesktopTests, OpensTheConfigurationFileAndTheLog)
{
    guitest::AppRig rig{{}, /*make_window=*/false};
    UrlCatcher catcher;
    const fs::path conf{g_args.GetConfigFilePath()};
    ASSERT_FALSE(fs::exists(conf));
    EXPECT_TRUE(GUIUtil::openConfigFile());
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl::fromLocalFile(GUIUtil::PathToQString(conf)));
    EXPECT_EQ(fs::file_size(conf), 0U);
    // An existing file is opened as it is, not emptied.
    std::ofstream{conf, std::ios::app} << "dbcache=600\n";
    EXPECT_TRUE(GUIUtil::openConfigFile());
    EXPECT_EQ(fs::file_size(conf), 12U);
    // A directory in its place cannot be opened.
    fs::remove(conf);
    fs::create_directories(conf);
    EXPECT_FALSE(GUIUtil::openConfigFile());
    EXPECT_EQ(catcher.opened.size(), 2);
    fs::remove(conf);

    const fs::path log{LogInstance().m_file_path};
    ASSERT_FALSE(log.empty());
    std::error_code ec;
    fs::remove(log, ec);
    GUIUtil::openDebugLogfile();
    EXPECT_EQ(catcher.opened.size(), 2);
    EXPECT_FALSE(fs::exists(log));
    std::ofstream{log} << "x\n";
    GUIUtil::openDebugLogfile();
    ASSERT_EQ(catcher.opened.size(), 3);
    EXPECT_EQ(catcher.opened[2], QUrl::fromLocalFile(GUIUtil::PathToQString(log)));
}

TEST(DesktopTests, LogsTheQtEnvironmentInOrder)
{
    guitest::App();
    std::vector<std::string> lines;
    LogInstance().StartLogging();
    const auto cb{LogInstance().PushBackCallback([&](const std::string& s) { lines.push_back(s); })};
    GUIUtil::LogQtInfo();
    LogInstance().DeleteCallback(cb);
    std::string all;
    for (const std::string& l : lines) all += l;
    size_t pos{0};
    for (const std::string& text : {std::string{"Qt "} + qVersion() + " (", std::string{"), plugin=offscreen\n"},
                                    std::string{"tatic plugins"}, std::string{"Style: "}, std::string{" / "},
                                    std::string{"System: "}, std::string{"Screen: "}, std::string{", pixel ratio="}}) {
        const size_t at{all.find(text, pos)};
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << all;
        pos = at + text.size();
    }
}

} // namespace

#include "optionsdialog_tests.moc"
