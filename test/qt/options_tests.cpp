// The options model over a real node on a temporary regtest data directory:
// what the first start writes, the move of old GUI keys into settings.json,
// the start-up errors, reading and writing every kind of row with the
// "-prev" backups, failed settings writes, reset, and start at login.
#include "apprig.h"

#include <lib/child.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <interfaces/tipinfo.h>
#include <qt/clientmodel.h>
#include <node/caches.h>
#include <qt/guiconstants.h>
#include <qt/guiutil.h>
#include <qt/notificator.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/veltrixgui.h>
#include <json/univalue.h>
#include <util/chaintype.h>
#include <util/translation.h>

#include <QAction>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTest>
#include <QFile>
#include <QMenu>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using guitest::AppRig;

// Reads the file from disk instead of asking the node, so a value the node holds in memory but
// failed to write does not show up here. A missing file gives empty text, which fails the parse
// expectation; that check is not fatal, so the caller goes on with whatever was parsed.
UniValue ReadSettingsJson(const AppRig& rig)
{
    std::ifstream file{rig.datadir + "/regtest/settings.json"};
    std::stringstream ss;
    ss << file.rdbuf();
    UniValue v;
    EXPECT_TRUE(v.read(ss.str())) << ss.str();
    return v;
}

// The setting's JSON text in settings.json, "absent" when it is not there.
std::string Stored(const AppRig& rig, const std::string& name)
{
    // The result is JSON text, so the type shows as well as the value: the string 450 comes back
    // as "450" with its quotes, the number 450 without them. An entry holding a JSON null also
    // counts as "absent".
    const UniValue v{ReadSettingsJson(rig)};
    return v.find_value(name).is_null() ? "absent" : v[name].write();
}

// A second model over the rig's node, started on the store as prepared.
struct Started {
    // The order of these members matters. Init runs in the initializer of ok and uses both the
    // model and error, so both must be declared, and thereby constructed, before ok.
    OptionsModel model;
    bilingual_str error;
    bool ok;
    explicit Started(AppRig& rig) : model{rig.node()}, error{}, ok{model.Init(error)} {}
};

// Counts the critical boxes shown while it lives, answering each with OK.
class BoxCounter
{
public:
    // A message box shown with exec blocks its caller in a nested event loop. The timer still
    // fires in that loop, so polling every 5 ms finds the box and lets the code under test return.
    // It needs a running QApplication, and the boxes it meets must have an OK button.
    BoxCounter()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            // The cast gives null both when no modal widget is open and when the open one is not a
            // message box; neither is counted.
            if (!box) return;
            ++count;
            // The text is copied before the click, because the click closes the box and its owner
            // may then destroy it.
            texts.push_back(box->text());
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(5);
    }
    int count{0};
    QStringList texts;

private:
    QTimer m_timer;
};

// settings.json can no longer be replaced: its temporary name is taken by a
// directory, which stops root too; not empty, so that the clean-up of a
// failed write cannot remove it.
void BlockSettingsWrites(const AppRig& rig)
{
    const fs::path dir{fs::PathFromUtf8(rig.datadir + "/regtest/settings.json.tmp")};
    // Succeeds as well when the directory is already there, so blocking twice in a row does no
    // harm.
    fs::create_directories(dir);
    std::ofstream{dir / "keep"}.put('x');
}
// Removes the directory together with the file in it. Tests call this before they expect a
// settings write to succeed again.
void UnblockSettingsWrites(const AppRig& rig) { fs::remove_all(fs::PathFromUtf8(rig.datadir + "/regtest/settings.json.tmp")); }

TEST(OptionsModelTests, FirstStartWritesTheDefaultsOnly)
{
    AppRig rig{{}, /*make_window=*/false};
    QSettings settings;
    std::map<QString, QString> got;
    // The unit is checked by its type below; its text form is Qt's business.
    for (const QString& key : settings.allKeys()) {
        // The unit has no text form worth comparing, so its entry is left empty here and in the
        // wanted map; the key must still be present.
        got[key] = key == "DisplayVeltrixUnit" ? QString{} : settings.value(key).toString();
    }
    const std::map<QString, QString> want{
        {"fHideTrayIcon", "false"},        {"fMinimizeToTray", "false"},      {"fMinimizeOnClose", "false"},
        {"DisplayVeltrixUnit", ""},        {"strThirdPartyTxUrls", ""},       {"fCoinControlFeatures", "false"},
        {"enable_psbt_controls", "false"}, {"SubFeeFromAmount", "false"},     {"nSettingsVersion", "310001"},
        {"fRestartRequired", "false"},
    };
    // Comparing whole maps makes an additional key fail just as a missing one does. That is how
    // the test notices a default that starts to be written, or one that no longer is.
    EXPECT_EQ(got, want);
    EXPECT_EQ(settings.value("DisplayVeltrixUnit").value<VeltrixUnit>(), VeltrixUnit::VTR);
    // Shared by every network, so in the default-named store.
    const QSettings shared{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    EXPECT_EQ(shared.value("strDataDir").toString(), GUIUtil::getDefaultDataDirectory());
    EXPECT_FALSE(settings.contains("strDataDir"));
    // The unit is read back from the file in its stored form.
    QSettings reread{settings.fileName(), QSettings::IniFormat};
    // A unit saved as a plain number would come back with another type, so this checks the form on
    // disk and not just the value.
    EXPECT_EQ(reread.value("DisplayVeltrixUnit").metaType(), QMetaType::fromType<VeltrixUnit>());
}

TEST(OptionsModelTests, MovesOldKeysIntoNodeSettings)
{
    // One case is a GUI store as an earlier program left it, plus the settings.json entries
    // expected after Init. The cases share one rig, so the loop has to empty both stores before
    // each of them.
    struct Case {
        const char* what;
        std::vector<std::pair<QString, QVariant>> store;
        std::map<std::string, std::string> want; // settings.json
    };
    // Moved numbers end as decimal text and booleans as JSON booleans. The size 4 is in GB and is
    // stored in MiB: 4,000,000,000 / 1,048,576 = 3814.7, cut to 3814. An address set while its
    // proxy is off belongs under "proxy-prev", and switching on takes it over and erases that
    // entry. "absent" therefore shows that the switch was applied after the address.
    const std::vector<Case> cases{
        {"old version: 100 became 450", {{"nSettingsVersion", 120000}, {"nDatabaseCache", 100}}, {{"dbcache", "\"450\""}}},
        {"old version: 300 stays", {{"nSettingsVersion", 120000}, {"nDatabaseCache", 300}}, {{"dbcache", "\"300\""}}},
        {"new version: 100 moved as is", {{"nSettingsVersion", 310001}, {"nDatabaseCache", 100}}, {{"dbcache", "\"100\""}}},
        {"repaired proxy", {{"addrProxy", "127.0.0.1:%2"}, {"fUseProxy", true}}, {{"proxy", "\"127.0.0.1:9050\""}, {"proxy-prev", "absent"}}},
        {"address then switch", {{"addrProxy", "10.0.0.7:1080"}, {"fUseProxy", true}}, {{"proxy", "\"10.0.0.7:1080\""}, {"proxy-prev", "absent"}}},
        {"onion address then switch", {{"addrSeparateProxyTor", "10.0.0.8:9051"}, {"fUseSeparateProxyTor", true}}, {{"onion", "\"10.0.0.8:9051\""}, {"onion-prev", "absent"}}},
        {"size then switch", {{"nPruneSize", 4}, {"bPrune", true}}, {{"prune", "\"3814\""}, {"prune-prev", "absent"}}},
        {"booleans and texts", {{"fListen", false}, {"server", true}, {"language", "de"}, {"nThreadsScriptVerif", 3}},
         {{"listen", "false"}, {"server", "true"}, {"lang", "\"de\""}, {"par", "\"3\""}}},
    };
    AppRig rig{{}, /*make_window=*/false};
    const std::vector<std::string> names{"dbcache", "proxy", "proxy-prev", "onion", "onion-prev", "prune",
                                         "prune-prev", "listen", "server", "lang", "par"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty UniValue erases the entry. Without this the values moved by the previous case
        // would still be set and would decide what happens to the keys of this one.
        for (const std::string& name : names) ASSERT_TRUE(rig.node().updateRwSetting(name, {}));
        {
            QSettings settings;
            // This also drops nSettingsVersion, so a case that does not list it starts with no
            // version stored, and Init has to write the current one.
            settings.clear();
            for (const auto& [key, value] : c.store) settings.setValue(key, value);
        }
        Started s{rig};
        ASSERT_TRUE(s.ok);
        for (const auto& [name, json] : c.want) EXPECT_EQ(Stored(rig, name), json) << name;
        QSettings settings;
        for (const auto& [key, value] : c.store) {
            // The version key is skipped because Init keeps it and raises it to the current
            // number, while the keys that were moved must be gone from the GUI store.
            if (key != "nSettingsVersion") {
                EXPECT_FALSE(settings.contains(key)) << key.toStdString();
            }
        }
        EXPECT_EQ(settings.value("nSettingsVersion").toInt(), 310001);
        // Moving values during Init must not leave a restart request behind, although setting the
        // same rows later through setOption does ask for one.
        EXPECT_FALSE(s.model.isRestartRequired());
    }
}

TEST(OptionsModelTests, AConfiguredValueIsNotMoved)
{
    testlib::TempDir dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the rig starts on this directory. The value sits in the section of the network that the rig
    // runs.
    std::ofstream{dir.path() / "veltrix.conf"} << "[regtest]\ndbcache=600\n";
    AppRig rig{{}, /*make_window=*/false, dir.text()};
    // A default-constructed QSettings takes its file from the organization and application names.
    // The rig has to exist first, so that this writes to the same store the model reads.
    QSettings{}.setValue("nDatabaseCache", 300);
    Started s{rig};
    ASSERT_TRUE(s.ok);
    // The old key is dropped although nothing was moved: the configured 600 wins over the old 300,
    // no entry appears in settings.json, and the model reports 600.
    EXPECT_FALSE(QSettings{}.contains("nDatabaseCache"));
    EXPECT_EQ(Stored(rig, "dbcache"), "absent");
    EXPECT_EQ(s.model.getOption(OptionsModel::DatabaseCache).toLongLong(), 600);
}

TEST(OptionsModelTests, AFailedMoveKeepsTheKeyForTheNextStart)
{
    AppRig rig{{}, /*make_window=*/false};
    QSettings{}.setValue("nDatabaseCache", 300);
    QSettings{}.setValue("fListen", false);
    BlockSettingsWrites(rig);
    {
        BoxCounter boxes;
        Started s{rig};
        // A failed write during the move does not stop the start. Init still succeeds, and the
        // user is told by a box.
        EXPECT_TRUE(s.ok);
        // Two keys are waiting to be moved and neither can be written, yet just one box may
        // appear.
        EXPECT_EQ(boxes.count, 1);
        ASSERT_EQ(boxes.texts.size(), 1);
        EXPECT_TRUE(boxes.texts[0].startsWith("Settings file could not be written: \"")) << boxes.texts[0].toStdString();
        EXPECT_TRUE(boxes.texts[0].contains("settings.json")) << boxes.texts[0].toStdString();
    }
    // A key may leave the GUI store only after its value has reached settings.json; otherwise the
    // user's choice would be lost with the failed write. Both keys are therefore still here for
    // the next start to move.
    EXPECT_TRUE(QSettings{}.contains("nDatabaseCache"));
    EXPECT_TRUE(QSettings{}.contains("fListen"));
    EXPECT_EQ(Stored(rig, "dbcache"), "absent");

    UnblockSettingsWrites(rig);
    // The failed write left the value in memory only; the next start reads
    // settings.json afresh.
    rig.node().updateRwSetting("dbcache", {});
    rig.node().updateRwSetting("listen", {});
    BoxCounter boxes;
    Started s{rig};
    EXPECT_EQ(boxes.count, 0);
    EXPECT_EQ(Stored(rig, "dbcache"), "\"300\"");
    EXPECT_EQ(Stored(rig, "listen"), "false");
    EXPECT_FALSE(QSettings{}.contains("nDatabaseCache"));
    EXPECT_FALSE(QSettings{}.contains("fListen"));
}

TEST(OptionsModelTests, InitNotesCommandLineOverrides)
{
    // The rig itself gives -natpmp=0 and -listen=0; the text follows the
    // order in which Init reads the options, each with its trailing space.
    AppRig rig{{"-dbcache=1000"}, /*make_window=*/false};
    EXPECT_EQ(rig.app->getOptionsModel()->overriddenByCommandLine(), "-dbcache=1000 -natpmp=0 -listen=0 ");
}

TEST(OptionsModelTests, InitStopsOnSettingsOfTheWrongKind)
{
    AppRig rig{{}, /*make_window=*/false};
    UniValue object{UniValue::VType::Object};
    object.push_kv("a", 1);
    struct Case {
        std::string name;
        UniValue value;
        std::string error; // empty: Init succeeds
    };
    // A string is an acceptable kind for "prune", so "abc" passes Init and reads as pruning off,
    // whereas an object stops the start. The long number is valid JSON with thirty digits, far
    // above the 64-bit limit of about 9.2e18, so it fails when it is converted to an integer.
    const std::vector<Case> cases{
        {"prune", object, "Could not read setting \"prune\", "},
        {"listen", object, "Could not read setting \"listen\", "},
        {"prune", UniValue{"abc"}, ""},
        {"dbcache", [] { UniValue v; v.set_num_str("123456789012345678901234567890"); return v; }(),
         "Could not read setting \"dbcache\", JSON integer out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.value.write());
        ASSERT_TRUE(rig.node().updateRwSetting(c.name, c.value));
        Started s{rig};
        if (c.error.empty()) {
            EXPECT_TRUE(s.ok) << s.error.original;
            EXPECT_FALSE(s.model.getOption(OptionsModel::Prune).toBool());
        } else {
            EXPECT_FALSE(s.ok);
            // For the objects just the start of the message is fixed here, as the expected texts
            // end after the comma. The next line then checks that the whole message still closes
            // as a sentence.
            EXPECT_EQ(s.error.original.substr(0, c.error.size()), c.error);
            EXPECT_EQ(s.error.original.back(), '.');
        }
        // Erased again, since a bad value left behind would make Init fail in the following cases
        // too, whatever they test.
        rig.node().updateRwSetting(c.name, {});
    }
}

TEST(OptionsModelTests, InitRepairsUnreadableGuiValues)
{
    AppRig rig{{}, /*make_window=*/false};
    // A stored unit byte of 7, edited into the file as a damaged store
    // would hold it: the stored form of TOV (3) with its byte changed.
    {
        QSettings settings;
        settings.setValue("DisplayVeltrixUnit", QVariant::fromValue(VeltrixUnit::TOV));
        // QSettings holds changes in memory for a while. The sync puts the unit into the file, so
        // that its bytes can be edited there.
        settings.sync();
        QFile file{settings.fileName()};
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray text{file.readAll()};
        file.close();
        const qsizetype at{text.indexOf("DisplayVeltrixUnit=@Variant(")};
        ASSERT_GE(at, 0);
        const qsizetype end{text.indexOf(")\n", at)};
        // Guards the edit: the last escaped byte before the closing bracket must be the 3 of TOV.
        // If Qt wrote the value in another form, the test stops here and does not damage some
        // other part of the file.
        ASSERT_EQ(text.mid(end - 3, 3), "\\x3") << text.toStdString();
        // In Qt's INI text \a is the escape for byte 7, a value outside the known units.
        text.replace(end - 3, 3, "\\a");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        settings.sync(); // reads the changed file back
    }
    // The "custom" prefix is followed by no font description. The expectation below shows that
    // this still reads as a custom choice, holding a default-constructed font.
    QSettings{}.setValue("FontForMoney", "custom,");
    {
        Started s{rig};
        EXPECT_EQ(s.model.getDisplayUnit(), VeltrixUnit::VTR);
        // The repair is written back as well: the store itself holds VTR again, not just the
        // running model.
        EXPECT_EQ(QSettings{}.value("DisplayVeltrixUnit").value<VeltrixUnit>(), VeltrixUnit::VTR);
        EXPECT_EQ(s.model.getOption(OptionsModel::FontForMoney).value<OptionsModel::FontChoice>(),
                  OptionsModel::FontChoice{QFont{}});
    }
    // The known texts are matched with their exact case, so this counts as unknown and gives the
    // embedded font, not the best system font.
    QSettings{}.setValue("FontForMoney", "Best_System");
    QSettings{}.setValue("DisplayVeltrixUnit", 2); // a plain number, not the stored form
    Started s{rig};
    EXPECT_EQ(s.model.getOption(OptionsModel::FontForMoney).value<OptionsModel::FontChoice>(),
              OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::Embedded});
    EXPECT_EQ(s.model.getDisplayUnit(), VeltrixUnit::VTR);
}

TEST(OptionsModelTests, AStoreOfRandomBytesLoads)
{
    AppRig rig{{}, /*make_window=*/false};
    const QString path{QSettings{}.fileName()};
    {
        QFile file{path};
        // Opening for writing empties the file, so nothing the rig stored at its start survives
        // among the random bytes.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes;
        // A fixed seed makes the bytes the same in each run, so a failure can be repeated. The
        // arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such a
        // generator repeat after short periods.
        uint32_t x{0x9e3779b9};
        for (int i{0}; i < 4096; ++i) {
            x = x * 1664525 + 1013904223;
            bytes.append(char(x >> 24));
        }
        file.write(bytes);
    }
    QSettings{}.sync(); // drops the cached copy, as a fresh process would read it
    Started s{rig};
    EXPECT_TRUE(s.ok);
    // The defaults are written again as on a first start, which shows that Init treated the
    // damaged store as one without these keys.
    EXPECT_TRUE(QSettings{}.contains("fHideTrayIcon"));
    EXPECT_EQ(QSettings{}.value("nSettingsVersion").toInt(), 310001);
}

TEST(OptionsModelTests, ReadsEveryKindOfRow)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    // Settings to place in the node, the row to read and the value wanted. An empty list asks for
    // the row's default.
    struct Case {
        std::vector<std::pair<std::string, UniValue>> settings;
        O::Option row;
        QVariant want;
    };
    // Sizes are rounded up from MiB to GB: 550 MiB is 0.58 GB and reads 1, 2000 MiB is 2.10 GB and
    // reads 3. A "prune" of 1 reads as off, and the same 1 in the backup is no size, so the
    // default of 2 appears. Proxy text without a port, or with port 0, reads as switched off. Row
    // 27 is one past the last and gives an invalid value.
    const std::vector<Case> cases{
        {{{"proxy", "127.0.0.1:9050"}}, O::UseProxy, true},
        {{{"proxy", "127.0.0.1:9050"}}, O::ProxyHost, "127.0.0.1"},
        {{{"proxy", "127.0.0.1:9050"}}, O::ProxyPort, "9050"},
        {{{"proxy", "[::1]:9050"}}, O::ProxyHost, "[::1]"},
        {{{"proxy", "[::1]:9050"}}, O::ProxyPort, "9050"},
        {{{"proxy", "10.0.0.1"}}, O::UseProxy, false},
        {{{"onion", "10.0.0.2:0"}}, O::UseSeparateProxyTor, false},
        {{{"proxy-prev", "10.0.0.1:1080"}}, O::UseProxy, false},
        {{{"proxy-prev", "10.0.0.1:1080"}}, O::ProxyHost, "10.0.0.1"},
        {{{"proxy-prev", "10.0.0.1:1080"}}, O::ProxyPort, "1080"},
        {{{"onion-prev", "10.0.0.3:9051"}}, O::ProxyHostTor, "10.0.0.3"},
        {{}, O::ProxyHost, "127.0.0.1"},
        {{}, O::ProxyPortTor, "9050"},
        {{{"prune", 550}}, O::Prune, true},
        {{{"prune", 550}}, O::PruneSize, 1},
        {{{"prune", "2000"}}, O::PruneSize, 3},
        {{{"prune", 1}}, O::Prune, false},
        {{{"prune", 1}, {"prune-prev", 3814}}, O::PruneSize, 4},
        {{{"prune", 1}, {"prune-prev", 1}}, O::PruneSize, 2},
        {{}, O::PruneSize, 2},
        {{}, O::DatabaseCache, qlonglong(node::GetDefaultDbCacheBytes() >> 20)},
        {{{"dbcache", "600"}}, O::DatabaseCache, qlonglong{600}},
        {{{"par", -2}}, O::ThreadsScriptVerif, qlonglong{-2}},
        {{}, O::UseNatpmp, true},
        {{}, O::SpendZeroConfChange, true},
        {{}, O::Listen, true},
        {{}, O::Server, false},
        {{{"lang", "pt_BR"}}, O::Language, "pt_BR"},
        {{{"signer", "/bin/signer"}}, O::ExternalSignerPath, "/bin/signer"},
        {{}, O::EnablePsbtControls, false},
        {{}, O::StartOnSystemStartup, false},
        {{}, static_cast<O::Option>(27), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + (c.settings.empty() ? "" : " " + c.settings[0].first));
        for (const auto& [name, value] : c.settings) rig.node().updateRwSetting(name, value);
        // The rig passes -natpmp=0 and -listen=0, yet both rows are expected to read true. A row
        // thus shows the stored setting or its default, not what the command line overrides.
        EXPECT_EQ(m.getOption(c.row), c.want);
        EXPECT_EQ(m.data(m.index(c.row), Qt::EditRole), c.want);
        // Erased after the case, so that the cases with an empty list really see the defaults and
        // no backup from an earlier case shines through.
        for (const auto& [name, value] : c.settings) rig.node().updateRwSetting(name, {});
    }
    // The GUI store's key is read at every call, not the cached copy.
    QSettings{}.remove("enable_psbt_controls");
    EXPECT_EQ(m.getOption(O::EnablePsbtControls), QVariant{false});
    EXPECT_FALSE(m.data(m.index(O::Listen), Qt::DisplayRole).isValid());
    EXPECT_EQ(m.rowCount(), 27);
    // The model is a flat list that ignores the parent index and reports the same number of rows
    // below one of its own rows.
    EXPECT_EQ(m.rowCount(m.index(3)), 27);
    // The tray icon row lives in the GUI store and has no name in settings.json, so asking for one
    // is a programming error and throws.
    EXPECT_THROW(nodeSettingName(O::ShowTrayIcon), std::logic_error);
}

TEST(OptionsModelTests, TheHelpersConvertAsStored)
{
    // A GB is 10^9 bytes and a MiB 2^20. 2 GB are 1907.3 MiB, cut to 1907, and 1907 MiB are 1.9996
    // GB, rounded up to 2. Cutting one way and rounding up the other is what brings a size back
    // unchanged; rounding down twice would shrink it by one on each trip.
    EXPECT_EQ(pruneGBToMiB(2), 1907);
    EXPECT_EQ(pruneGBToMiB(1), 953);
    EXPECT_EQ(pruneMiBToGB(1907), 2);
    EXPECT_EQ(pruneMiBToGB(550), 1);
    // While pruning is off the size is ignored and 0 is stored, so the size has to be kept
    // elsewhere, in "prune-prev".
    EXPECT_EQ(pruneSettingValue(false, 5).get_int<int64_t>(), 0);
    EXPECT_EQ(proxySettingText(false, "1.2.3.4", "5"), "");
    EXPECT_EQ(proxySettingText(true, "[::1]", "5"), "[::1]:5");
    struct ProxyCase {
        QString text;
        bool set;
        QString ip, port;
    };
    // An IPv6 host needs its brackets, since "::1:9050" does not tell where the port begins. A
    // missing port, port 0 and a port above 65535 are refused too. Refused text does not keep the
    // readable half: the result is the whole default address with is_set false.
    for (const ProxyCase& c : std::vector<ProxyCase>{
             {"[::1]:9050", true, "[::1]", "9050"},
             {"10.1.2.3:1080", true, "10.1.2.3", "1080"},
             {"::1:9050", false, "127.0.0.1", "9050"},
             {"10.0.0.1", false, "127.0.0.1", "9050"},
             {"10.0.0.1:0", false, "127.0.0.1", "9050"},
             {"", false, "127.0.0.1", "9050"},
             {"host:99999", false, "127.0.0.1", "9050"},
         }) {
        const ProxyAddressParts p{parseProxySetting(c.text)};
        EXPECT_EQ(p.is_set, c.set) << c.text.toStdString();
        EXPECT_EQ(p.ip, c.ip) << c.text.toStdString();
        EXPECT_EQ(p.port, c.port) << c.text.toStdString();
    }
    using FC = OptionsModel::FontChoice;
    using FA = OptionsModel::FontChoiceAbstract;
    QFont custom{"DejaVu Sans Mono", 13};
    // The text must convert back to an equal choice, for a custom font including its family and
    // size. Otherwise the stored font would differ from the chosen one after the next start.
    for (const auto& [choice, text] : std::vector<std::pair<FC, QString>>{
             {FA::Embedded, "embedded"}, {FA::BestSystem, "best_system"}, {custom, "custom," + custom.toString()}}) {
        EXPECT_EQ(fontChoiceToText(choice), text);
        EXPECT_EQ(fontChoiceFromText(text), choice) << text.toStdString();
    }
    EXPECT_EQ(fontChoiceFromText("Best_System"), FC{FA::Embedded});
    EXPECT_EQ(fontChoiceFromText(""), FC{FA::Embedded});
}

TEST(OptionsModelTests, WritesEachRowByItsRule)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    QSignalSpy data_changed{&m, &QAbstractItemModel::dataChanged};
    QSignalSpy tray{&m, &OptionsModel::showTrayIconChanged};
    QSignalSpy font{&m, &OptionsModel::fontForMoneyChanged};
    QSignalSpy coin{&m, &OptionsModel::coinControlFeaturesChanged};
    QSignalSpy unit{&m, &OptionsModel::displayUnitChanged};

    // The display role writes nothing but still reports the index.
    EXPECT_TRUE(m.setData(m.index(O::Listen), false, Qt::DisplayRole));
    EXPECT_EQ(data_changed.count(), 1);
    EXPECT_EQ(Stored(rig, "listen"), "absent");

    // Row 3 with its current value: no write (the -natpmp=0 of the rig is
    // only on the command line, so settings.json stays as it was).
    const std::string before{ReadSettingsJson(rig).write()};
    EXPECT_TRUE(m.setOption(O::UseNatpmp, m.getOption(O::UseNatpmp)));
    EXPECT_EQ(ReadSettingsJson(rig).write(), before);

    EXPECT_TRUE(m.setOption(O::ShowTrayIcon, false));
    // Setting the same value again still sends the signal; the two calls give a count of two. The
    // key holds the opposite of the row, so a hidden icon is stored as true while the signal
    // carries false.
    EXPECT_TRUE(m.setOption(O::ShowTrayIcon, false));
    EXPECT_EQ(QSettings{}.value("fHideTrayIcon").toBool(), true);
    ASSERT_EQ(tray.count(), 2);
    EXPECT_EQ(tray.at(1).at(0).toBool(), false);

    // The stored text is empty already, so this changes nothing and must not ask for a restart;
    // the real change two lines below does.
    EXPECT_TRUE(m.setOption(O::ThirdPartyTxUrls, ""));
    EXPECT_FALSE(m.isRestartRequired());
    EXPECT_TRUE(m.setOption(O::ThirdPartyTxUrls, "https://example.com/tx/%s"));
    EXPECT_TRUE(m.isRestartRequired());
    EXPECT_EQ(QSettings{}.value("strThirdPartyTxUrls").toString(), "https://example.com/tx/%s");
    // Cleared here so that the later checks prove that the font, coin control, unit and other GUI
    // rows do not set it again.
    m.setRestartRequired(false);

    EXPECT_TRUE(m.setOption(O::FontForMoney, QVariant::fromValue(OptionsModel::UseBestSystemFont)));
    EXPECT_EQ(QSettings{}.value("FontForMoney").toString(), "best_system");
    ASSERT_EQ(font.count(), 1);
    const QFont emitted{font.at(0).at(0).value<QFont>()};
    EXPECT_EQ(emitted.weight(), QFont::Bold);
    EXPECT_EQ(emitted.family(), GUIUtil::fixedPitchFont(false).family());
    // The second identical choice sends no signal. Fonts and units signal just on a change, while
    // the tray icon and coin control rows signal on each call.
    EXPECT_TRUE(m.setOption(O::FontForMoney, QVariant::fromValue(OptionsModel::UseBestSystemFont)));
    EXPECT_EQ(font.count(), 1);
    EXPECT_FALSE(m.isRestartRequired());

    EXPECT_TRUE(m.setOption(O::CoinControlFeatures, true));
    EXPECT_TRUE(m.setOption(O::CoinControlFeatures, true));
    EXPECT_EQ(coin.count(), 2);
    EXPECT_TRUE(m.setOption(O::DisplayUnit, QVariant::fromValue(VeltrixUnit::mVTR)));
    EXPECT_TRUE(m.setOption(O::DisplayUnit, QVariant::fromValue(VeltrixUnit::mVTR)));
    EXPECT_EQ(unit.count(), 1);
    EXPECT_EQ(QSettings{}.value("DisplayVeltrixUnit").value<VeltrixUnit>(), VeltrixUnit::mVTR);
    // GUI-only rows take an invalid value as false.
    EXPECT_TRUE(m.setOption(O::SubFeeFromAmount, QVariant{}));
    EXPECT_EQ(QSettings{}.value("SubFeeFromAmount").toBool(), false);
    EXPECT_TRUE(m.setOption(O::MaskValues, true));
    EXPECT_EQ(QSettings{}.value("mask_values").toBool(), true);
    EXPECT_TRUE(m.setOption(O::EnablePsbtControls, true));
    EXPECT_TRUE(m.getEnablePsbtControls());
    EXPECT_EQ(m.getOption(O::EnablePsbtControls), QVariant{true});
    EXPECT_FALSE(m.isRestartRequired());

    // Numbers as decimal text, booleans as JSON booleans, each asking for a
    // restart; an unchanged value asks for nothing.
    struct Case {
        O::Option row;
        QVariant value;
        std::string name, json;
    };
    for (const Case& c : std::vector<Case>{
             {O::ThreadsScriptVerif, 3, "par", "\"3\""},
             {O::DatabaseCache, 600, "dbcache", "\"600\""},
             {O::ExternalSignerPath, "/opt/signer", "signer", "\"/opt/signer\""},
             {O::Language, "de", "lang", "\"de\""},
             {O::SpendZeroConfChange, false, "spendzeroconfchange", "false"},
             {O::Listen, false, "listen", "false"},
             {O::Server, true, "server", "true"},
         }) {
        SCOPED_TRACE(c.name);
        // The flag is cleared before both writes, so the first check shows that this change set it
        // and the second that repeating the value did not.
        m.setRestartRequired(false);
        EXPECT_TRUE(m.setOption(c.row, c.value));
        EXPECT_EQ(Stored(rig, c.name), c.json);
        EXPECT_TRUE(m.isRestartRequired());
        m.setRestartRequired(false);
        EXPECT_TRUE(m.setOption(c.row, c.value));
        EXPECT_FALSE(m.isRestartRequired());
        EXPECT_TRUE(m.setOption(c.row, QVariant{})); // invalid: ignored
        EXPECT_EQ(Stored(rig, c.name), c.json);
    }
}

TEST(OptionsModelTests, PruningKeepsItsSizeWhileOff)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    // Stored as a JSON number here, while the model writes text. Both forms are read, so a file
    // with a plain number keeps working.
    ASSERT_TRUE(rig.node().updateRwSetting("prune", 1907));
    // Size 0 while on: stored as 1 GB and a restart.
    EXPECT_TRUE(m.setOption(O::PruneSize, 0));
    EXPECT_EQ(Stored(rig, "prune"), "\"953\"");
    EXPECT_TRUE(m.isRestartRequired());
    m.setRestartRequired(false);
    // Switched off: the size goes to the backup and "prune" to 0.
    EXPECT_TRUE(m.setOption(O::Prune, false));
    EXPECT_EQ(Stored(rig, "prune"), "\"0\"");
    EXPECT_EQ(Stored(rig, "prune-prev"), "\"953\"");
    // With "prune" at 0 the size row reads the backup: 953 MiB is just under 1 GB and rounds up to
    // 1.
    EXPECT_EQ(m.getOption(O::PruneSize), QVariant{1});
    m.setRestartRequired(false);
    // A size edited while off goes to the backup, without a restart.
    EXPECT_TRUE(m.setOption(O::PruneSize, 4));
    // 4 GB become 3814 MiB in the backup. "prune" has to stay 0, because writing the size there
    // would switch pruning on merely by editing a number.
    EXPECT_EQ(Stored(rig, "prune-prev"), "\"3814\"");
    EXPECT_EQ(Stored(rig, "prune"), "\"0\"");
    EXPECT_FALSE(m.isRestartRequired());
    // Switched on: the backup is taken over and erased.
    EXPECT_TRUE(m.setOption(O::Prune, true));
    EXPECT_EQ(Stored(rig, "prune"), "\"3814\"");
    EXPECT_EQ(Stored(rig, "prune-prev"), "absent");
    EXPECT_TRUE(m.isRestartRequired());
}

TEST(OptionsModelTests, ProxyFollowsTheWorkedSequence)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    ASSERT_TRUE(rig.node().updateRwSetting("proxy", "10.0.0.5:1080"));

    // Switching off stores an empty text rather than erasing the entry, and the address moves to
    // the backup, from which the host and port rows go on reading.
    EXPECT_TRUE(m.setOption(O::UseProxy, false));
    EXPECT_EQ(Stored(rig, "proxy"), "\"\"");
    EXPECT_EQ(Stored(rig, "proxy-prev"), "\"10.0.0.5:1080\"");
    EXPECT_TRUE(m.isRestartRequired());
    EXPECT_EQ(m.getOption(O::ProxyHost), QVariant{"10.0.0.5"});
    EXPECT_EQ(m.getOption(O::ProxyPort), QVariant{"1080"});
    m.setRestartRequired(false);

    EXPECT_TRUE(m.setOption(O::ProxyPort, "1090"));
    EXPECT_EQ(Stored(rig, "proxy-prev"), "\"10.0.0.5:1090\"");
    EXPECT_EQ(Stored(rig, "proxy"), "\"\"");
    EXPECT_FALSE(m.isRestartRequired());

    EXPECT_TRUE(m.setOption(O::UseProxy, true));
    EXPECT_EQ(Stored(rig, "proxy"), "\"10.0.0.5:1090\"");
    EXPECT_EQ(Stored(rig, "proxy-prev"), "absent");
    EXPECT_TRUE(m.isRestartRequired());
    m.setRestartRequired(false);

    // While on, an edit changes the live address and asks for a restart.
    EXPECT_TRUE(m.setOption(O::ProxyHost, "10.0.0.6"));
    EXPECT_EQ(Stored(rig, "proxy"), "\"10.0.0.6:1090\"");
    EXPECT_TRUE(m.isRestartRequired());
    // Switching off again when the backup slot already holds an address
    // keeps that address.
    ASSERT_TRUE(rig.node().updateRwSetting("proxy-prev", "10.9.9.9:7000"));
    EXPECT_TRUE(m.setOption(O::UseProxy, false));
    EXPECT_EQ(Stored(rig, "proxy-prev"), "\"10.9.9.9:7000\"");
    // The onion proxy has its own setting.
    EXPECT_TRUE(m.setOption(O::UseSeparateProxyTor, true));
    EXPECT_EQ(Stored(rig, "onion"), "\"127.0.0.1:9050\"");
}

TEST(OptionsModelTests, TheFirstRunPruneChoiceIsForced)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    ASSERT_TRUE(rig.node().updateRwSetting("prune", "1907"));
    // Unlike the prune row, this also sets -prune for the running process, so the choice holds for
    // the present start and no restart is asked for. The size it replaces still goes to the
    // backup.
    EXPECT_TRUE(m.forcePruneTargetGB(0));
    // The fallback of -1 tells an argument that was set to 0 from one that was not set.
    EXPECT_EQ(g_args.GetIntArg("-prune", -1), 0);
    EXPECT_EQ(Stored(rig, "prune"), "\"0\"");
    EXPECT_EQ(Stored(rig, "prune-prev"), "\"1907\"");
    EXPECT_FALSE(m.isRestartRequired());

    ASSERT_TRUE(rig.node().updateRwSetting("prune", "1907"));
    const std::string before{Stored(rig, "prune")};
    // 2 GB convert to 1907 MiB, the value stored already, so settings.json stays as it was while
    // -prune still takes the number. The backup left by the earlier call is gone afterwards.
    EXPECT_TRUE(m.forcePruneTargetGB(2));
    EXPECT_EQ(g_args.GetIntArg("-prune", -1), 1907);
    EXPECT_EQ(Stored(rig, "prune"), before);
    EXPECT_EQ(Stored(rig, "prune-prev"), "absent");

    // A failed write is told and answered false.
    BlockSettingsWrites(rig);
    BoxCounter boxes;
    // The choice differs from the stored 1907, so a write is tried and fails. Its box appears
    // inside this call and blocks it, which is why the counter has to be running beforehand.
    EXPECT_FALSE(m.forcePruneTargetGB(0));
    EXPECT_EQ(boxes.count, 1);
    UnblockSettingsWrites(rig);
}

TEST(OptionsModelTests, HasSignerFollowsTheOption)
{
    AppRig rig{{}, /*make_window=*/false};
    const OptionsModel& m{*rig.app->getOptionsModel()};
    EXPECT_FALSE(m.hasSigner());
    // An empty path counts as no signer, even though the argument itself is set.
    g_args.ForceSetArg("-signer", "");
    EXPECT_FALSE(m.hasSigner());
    g_args.ForceSetArg("-signer", "/usr/bin/hwi");
    EXPECT_TRUE(m.hasSigner());
}

TEST(OptionsModelTests, FailedSettingsWritesAnswerFalse)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    ASSERT_TRUE(rig.node().updateRwSetting("proxy", "10.0.0.5:1080"));
    ASSERT_TRUE(rig.node().updateRwSetting("prune", "1907"));
    BlockSettingsWrites(rig);
    const std::string before{ReadSettingsJson(rig).write()};
    // Running with the flag both off and on shows that a failed write neither raises a restart
    // request nor clears one that was pending.
    for (const bool restart : {false, true}) {
        m.setRestartRequired(restart);
        for (const auto& [row, value] : std::vector<std::pair<O::Option, QVariant>>{
                 {O::UseNatpmp, false}, {O::UseProxy, false}, {O::ProxyHost, "10.0.0.9"}, {O::ProxyPort, "1"},
                 {O::UseSeparateProxyTor, true}, {O::ProxyHostTor, "10.0.0.8"}, {O::ProxyPortTor, "2"},
                 {O::Language, "de"}, {O::ThreadsScriptVerif, 2}, {O::Prune, false}, {O::PruneSize, 9},
                 {O::DatabaseCache, 700}, {O::ExternalSignerPath, "/x"}, {O::SpendZeroConfChange, false},
                 {O::Listen, false}, {O::Server, true}}) {
            SCOPED_TRACE(row);
            // Each value differs from what the node holds in memory now.
            EXPECT_FALSE(m.setOption(row, value));
            // The failed write has still left the new value in the node's memory, and an unchanged
            // value is answered with true without a write. So setData gets a different one: the
            // opposite boolean, or "7" for the other rows.
            EXPECT_FALSE(m.setData(m.index(row), value.typeId() == QMetaType::Bool ? QVariant{!value.toBool()} : QVariant{"7"}));
            EXPECT_EQ(m.isRestartRequired(), restart);
        }
    }
    // Compared on disk, since the node's memory does hold the refused values by now.
    EXPECT_EQ(ReadSettingsJson(rig).write(), before);
    UnblockSettingsWrites(rig);
    // Row 3 started port mapping at once; the node's shutdown, not run
    // here, would stop it.
    rig.node().mapPort(false);
}

TEST(OptionsModelTests, ResetBacksUpAndEmptiesTheStores)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    ASSERT_TRUE(m.setOption(OptionsModel::MinimizeOnClose, true));
    ASSERT_TRUE(m.setOption(OptionsModel::Listen, false));
    // Creates the autostart file, so that the end of the test can tell whether the reset removes
    // it.
    ASSERT_TRUE(m.setOption(OptionsModel::StartOnSystemStartup, true));
    ASSERT_TRUE(GUIUtil::GetStartOnSystemStartup());
    {
        QSettings shared{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
        shared.setValue("strDataDir", "/chosen/dir");
    }
    m.Reset();

    QSettings backup{QString::fromStdString(rig.datadir + "/regtest/guisettings.ini.bak"), QSettings::IniFormat};
    EXPECT_EQ(backup.value("fMinimizeOnClose").toBool(), true);
    EXPECT_EQ(backup.value("nSettingsVersion").toInt(), 310001);
    // Not even the version remains, so the next start sees an empty store. It writes the defaults
    // again, as on a first start.
    EXPECT_TRUE(QSettings{}.allKeys().isEmpty()) << QSettings{}.allKeys().join(",").toStdString();
    const QSettings shared{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT};
    // The chosen data directory must outlive the reset, since the program needs it to find its
    // files. The "fReset" mark is left beside it, in the store shared by the networks, because the
    // network's own store has just been emptied.
    EXPECT_EQ(shared.value("strDataDir").toString(), "/chosen/dir");
    EXPECT_EQ(shared.value("fReset").toBool(), true);
    EXPECT_EQ(Stored(rig, "listen"), "absent");
    EXPECT_TRUE(fs::exists(fs::PathFromUtf8(rig.datadir + "/regtest/settings.json.bak")));
    EXPECT_FALSE(GUIUtil::GetStartOnSystemStartup());
}

TEST(StartAtLoginTests, WritesOneAutostartFile)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    const fs::path path{GUIUtil::StartupShortcutPath()};
    EXPECT_EQ(path, fs::PathFromUtf8(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "veltrix-regtest.desktop");
    EXPECT_TRUE(GUIUtil::SetStartOnSystemStartup(false)); // nothing to remove
    EXPECT_TRUE(m.setOption(OptionsModel::StartOnSystemStartup, true));
    // The second call finds the file in place. The text and file count checked below must be the
    // same as after a single call, with nothing appended.
    EXPECT_TRUE(m.setOption(OptionsModel::StartOnSystemStartup, true));
    EXPECT_EQ(m.getOption(OptionsModel::StartOnSystemStartup), QVariant{true});
    std::ifstream file{path};
    std::stringstream ss;
    ss << file.rdbuf();
    EXPECT_EQ(ss.str(), "[Desktop Entry]\nType=Application\nName=Veltrix\nExec=\"" +
                            QCoreApplication::applicationFilePath().toStdString() +
                            "\" -min -chain=regtest\nTerminal=false\n");
    // Counts the directory entries: no temporary file and no second shortcut may stay in the
    // folder, as a desktop could start the program from either.
    EXPECT_EQ(std::distance(fs::directory_iterator{path.parent_path()}, fs::directory_iterator{}), 1);
    EXPECT_TRUE(m.setOption(OptionsModel::StartOnSystemStartup, false));
    EXPECT_FALSE(fs::exists(path));

    // An autostart folder blocked by a file.
    fs::remove_all(path.parent_path());
    std::ofstream{path.parent_path()}.put('x');
    EXPECT_FALSE(m.setOption(OptionsModel::StartOnSystemStartup, true));
    EXPECT_EQ(m.getOption(OptionsModel::StartOnSystemStartup), QVariant{false});
    // Takes the blocking file away again, so that later code can create the folder.
    fs::remove(path.parent_path());
}

TEST(StartAtLoginTests, NamesTheFileAfterTheNetwork)
{
    // The main network has no suffix, the others carry their chain name. Separate files let
    // several networks start at login without one shortcut replacing another.
    for (const auto& [chain, name] : std::vector<std::pair<ChainType, std::string>>{
             {ChainType::MAIN, "veltrix.desktop"},
             {ChainType::TESTNET, "veltrix-testnet.desktop"},
             {ChainType::TESTNET4, "veltrix-testnet4.desktop"},
             {ChainType::SIGNET, "veltrix-signet.desktop"},
             {ChainType::REGTEST, "veltrix-regtest.desktop"}}) {
        g_args.ForceSetArg("-chain", ChainTypeToString(chain));
        EXPECT_EQ(fs::PathToUtf8(GUIUtil::StartupShortcutPath().filename()), name);
    }
    // Without XDG_CONFIG_HOME the folder is below HOME.
    const std::string saved{std::getenv("XDG_CONFIG_HOME")};
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(GUIUtil::StartupShortcutPath().parent_path(), fs::PathFromUtf8(std::getenv("HOME")) / ".config" / "autostart");
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(StartAtLoginTests, TheExecLineQuotesEveryPath)
{
    // Two layers of escaping apply. Inside quotes the Exec line wants a backslash before a quote,
    // backtick, dollar sign or backslash, and the desktop file's string rules then double each
    // backslash. So /a"b first becomes /a\"b and then /a\\"b, and a single backslash ends as four.
    // A percent sign starts a field code and is doubled instead.
    for (const auto& [program, line] : std::vector<std::pair<QString, QString>>{
             {"/usr/bin/veltrix-qt", R"("/usr/bin/veltrix-qt" -min -chain=main)"},
             {"/opt/my apps/veltrix-qt", R"("/opt/my apps/veltrix-qt" -min -chain=main)"},
             {R"(/a"b)", R"("/a\\"b" -min -chain=main)"},
             {"/a`b", R"("/a\\`b" -min -chain=main)"},
             {"/a$HOME", R"("/a\\$HOME" -min -chain=main)"},
             {R"(/a\b)", R"("/a\\\\b" -min -chain=main)"},
             {"/a%fb", R"("/a%%fb" -min -chain=main)"},
         }) {
        EXPECT_EQ(GUIUtil::AutostartExecLine(program, "main"), line) << program.toStdString();
    }
}

} // namespace

namespace {

TEST(UnitControlTests, TheMenuStoresTheChosenUnit)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    UnitDisplayStatusBarControl control{style.get()};
    control.setOptionsModel(nullptr); // changes nothing
    EXPECT_EQ(control.text(), "");
    control.setOptionsModel(&m);
    EXPECT_EQ(control.text(), "VTR");
    QStringList names;
    for (QAction* a : control.menuForTest()->actions()) names << a->text();
    EXPECT_EQ(names, (QStringList{"VTR", "mVTR", QString::fromUtf8("\xc2\xb5VTR (micro)"), "Tovin (tov)"}));
    control.show();
    // popup returns at once, whereas exec would block the test until somebody closed the menu.
    control.menuForTest()->popup(control.mapToGlobal(QPoint{0, 0}));
    guitest::SaveScreenshot(*control.menuForTest(), "unit_menu_open");
    control.menuForTest()->hide();
    QSignalSpy changed{&m, &OptionsModel::displayUnitChanged};
    // The second entry is mVTR. Triggering it goes the whole way: the menu stores the unit through
    // the model, whose signal then updates the label.
    control.menuForTest()->actions().at(1)->trigger();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(control.text(), "mVTR");
    EXPECT_EQ(m.getDisplayUnit(), VeltrixUnit::mVTR);
    EXPECT_EQ(QSettings{}.value("DisplayVeltrixUnit").value<VeltrixUnit>(), VeltrixUnit::mVTR);
    EXPECT_EQ(control.styleSheet(), "QLabel { color : " + style->SingleColor().name(QColor::HexRgb) + " }");

    // A palette change draws the colour again from the platform style.
    control.setStyleSheet("QLabel { color : #123456 }");
    QEvent palette_change{QEvent::PaletteChange};
    QApplication::sendEvent(&control, &palette_change);
    EXPECT_EQ(control.styleSheet(), "QLabel { color : " + style->SingleColor().name(QColor::HexRgb) + " }");

    // With the colour unchanged the sheet is left alone: setting it again
    // would restyle the label and send yet another palette change.
    struct StyleChanges : QObject {
        int count{0};
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::StyleChange) ++count;
            // Returning false lets the event go on to the label; the filter just counts.
            return false;
        }
    } style_changes;
    control.installEventFilter(&style_changes);
    const QString sheet{control.styleSheet()};
    QApplication::sendEvent(&control, &palette_change);
    EXPECT_EQ(style_changes.count, 0);
    EXPECT_EQ(control.styleSheet(), sheet);
    control.setStyleSheet("QLabel { color : #123456 }");
    EXPECT_GT(style_changes.count, 0); // the filter sees a restyle
    control.removeEventFilter(&style_changes);
}

TEST(NotificatorTests, WithoutATrayOnlyCriticalShows)
{
    // Widgets need an application object, and this test has no rig to bring one.
    guitest::App();
    QWidget parent;
    Notificator n{"Veltrix", nullptr, &parent};
    {
        BoxCounter boxes;
        n.notify(Notificator::Warning, "w", "warned");
        n.notify(Notificator::Information, "i", "told");
        QApplication::processEvents();
        EXPECT_EQ(boxes.count, 0);
    }
    // Stays -1 if no box ever appears, so the last check also proves that the answer function ran.
    int buttons{-1};
    guitest::AnswerNextBox([&](QMessageBox& box) {
        buttons = box.buttons().size();
        EXPECT_EQ(box.text(), "broken");
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        return box.button(QMessageBox::Ok);
    });
    // This blocks until the box is answered, hence the answer has to be arranged before the call,
    // and buttons is set by the time it returns.
    n.notify(Notificator::Critical, "c", "broken");
    EXPECT_EQ(buttons, 1);
}

} // namespace

namespace {

// Under Xvfb with a tray (test/qt/under_xvfb.py): notifications become the
// tray's balloon messages.
QWidget* ShownBalloon()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The balloon's class is private to Qt and has no public header, so it is recognised by
        // its class name. The returned pointer belongs to Qt and holds only while the balloon
        // exists, so the tests look it up afresh for each use.
        if (w->isVisible() && std::string{w->metaObject()->className()} == "QBalloonTip") return w;
    }
    return nullptr;
}

// The balloon's icon as an image, null without one.
QImage BalloonIcon(const QWidget& balloon)
{
    for (const QLabel* label : balloon.findChildren<QLabel*>()) {
        if (!label->pixmap().isNull()) return label->pixmap().toImage();
    }
    return {};
}

QImage StandardIcon(QStyle::StandardPixmap which, const QImage& like)
{
    // Images compare equal only with the same size and pixel format, so the standard icon is
    // brought to those of the icon found in the balloon.
    return QApplication::style()->standardIcon(which).pixmap(like.size()).toImage().convertToFormat(like.format());
}

QStringList BalloonTexts(const QWidget& balloon)
{
    QStringList texts;
    // Title and message are separate labels. Labels without text, such as the one with the icon,
    // are left out.
    for (const QLabel* label : balloon.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    return texts;
}

TEST(NotificatorTrayTests, WarningsBecomeTrayMessages)
{
    const char* platform{std::getenv("QT_QPA_PLATFORM")};
    if (!platform || std::string{platform} != "xcb") GTEST_SKIP() << "needs a display with a tray";
    guitest::App();
    QWidget parent;
    QPixmap pixmap{16, 16};
    pixmap.fill(Qt::red);
    QSystemTrayIcon tray{QIcon{pixmap}};
    tray.show();
    // The tray is announced through the event loop, so the wait has to process events. A plain
    // sleep would not do.
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    Notificator n{"Veltrix", &tray, &parent};

    QElapsedTimer shown;
    n.notify(Notificator::Warning, "Veltrix - Warning", "warned");
    // Started after notify has returned, so the measured time is, if anything, shorter than the
    // real one.
    shown.start();
    ASSERT_TRUE(QTest::qWaitFor([] { return ShownBalloon() != nullptr; }, 10000));
    const QImage icon{BalloonIcon(*ShownBalloon())};
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon, StandardIcon(QStyle::SP_MessageBoxWarning, icon));
    // Makes sure that the two standard icons differ in this style; otherwise the comparison above
    // would pass for the wrong icon as well.
    EXPECT_NE(icon, StandardIcon(QStyle::SP_MessageBoxInformation, icon));
    EXPECT_TRUE(BalloonTexts(*ShownBalloon()).contains("warned")) << BalloonTexts(*ShownBalloon()).join("|").toStdString();
    // Shown for ten seconds; Qt's coarse timers may fire up to 5% early.
    ASSERT_TRUE(QTest::qWaitFor([] { return ShownBalloon() == nullptr; }, 30000));
    EXPECT_GE(shown.elapsed(), 9000);

    // A class the notifier does not know (3, the highest value the
    // enumeration holds) still shows its message, without an icon.
    n.notify(static_cast<Notificator::Class>(3), "Veltrix", "classless");
    ASSERT_TRUE(QTest::qWaitFor([] { return ShownBalloon() != nullptr; }, 10000));
    EXPECT_TRUE(BalloonIcon(*ShownBalloon()).isNull());
    EXPECT_TRUE(BalloonTexts(*ShownBalloon()).contains("classless"));
    // Ends the message at once, so that the test does not wait out its display time.
    ShownBalloon()->hide();
}

// A child writes options in a loop, one byte to the parent after each
// round, and is killed at a moment the parent picks by the count of rounds.
// settings.json must then hold one of the values written, and the GUI store
// must still load.
TEST(OptionsCrashTests, SettingsSurviveAKillMidWrite)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    const QString store{QSettings{}.fileName()};
    constexpr int KILLS{25};
    uint32_t x{12345};
    for (int kill{0}; kill < KILLS; ++kill) {
        SCOPED_TRACE(kill);
        testlib::Child child{[&](int, int out) {
            for (int i{0};; ++i) {
                // The values run from 100 to 149 and differ from one round to the next, so each
                // round has something to write. The exit codes 2 and 3 tell a refused write from a
                // closed pipe.
                if (!m.setOption(OptionsModel::DatabaseCache, 100 + i % 50)) return 2;
                m.setOption(OptionsModel::MinimizeOnClose, i % 2 == 1);
                // arg replaces %1 with the round number and leaves %s alone, since that is no
                // numbered marker.
                m.setOption(OptionsModel::ThirdPartyTxUrls, QString{"https://e/%1/%s"}.arg(i));
                if (!testlib::Put(out, 'w')) return 3;
            }
        }};
        x = x * 1664525 + 1013904223;
        // The top three bits give 0 to 7, so at least one round is awaited. By then both stores
        // hold a complete set of values, and the checks below have something to find.
        const int rounds{1 + int(x >> 29)}; // 1 to 8
        for (int r{0}; r < rounds; ++r) ASSERT_EQ(child.Receive(), 'w');
        // The child has gone on writing since its last byte, so the kill can fall between or
        // inside the writes of a later round.
        child.Signal(SIGKILL);
        // A result of -1 stands for the kill. A child that had ended by itself with 2 or 3 would
        // fail here.
        EXPECT_EQ(child.Wait(), -1);

        const UniValue json{ReadSettingsJson(rig)};
        ASSERT_TRUE(json.is_object());
        const UniValue& dbcache{json.find_value("dbcache")};
        ASSERT_TRUE(dbcache.is_str()) << json.write();
        const int value{std::stoi(dbcache.get_str())};
        // Within the range the child writes: a torn or mixed-up number would most likely not parse
        // or fall outside it.
        EXPECT_GE(value, 100);
        EXPECT_LT(value, 150);
        const QSettings reread{store, QSettings::IniFormat};
        EXPECT_EQ(reread.status(), QSettings::NoError);
        EXPECT_TRUE(reread.value("strThirdPartyTxUrls").toString().startsWith("https://e/"));
    }
    // The temporary names of both writers are gone or harmless: a new start
    // reads both stores.
    Started s{rig};
    EXPECT_TRUE(s.ok);
}

} // namespace

namespace {

TEST(OptionsStartTests, AnUnreadableSettingStopsTheStartWithTheFileNamed)
{
    testlib::TempDir dir;
    // The ampersand is there for the message text: Qt reads a single & in many labels as a
    // shortcut mark, and && as a literal one.
    const std::string datadir{dir.text() + "/a&b"};
    fs::create_directories(fs::PathFromUtf8(datadir));
    AppRig rig{{}, /*make_window=*/false, datadir};
    UniValue object{UniValue::VType::Object};
    object.push_kv("x", 1);
    ASSERT_TRUE(rig.node().updateRwSetting("listen", object));
    QString text;
    // Set up before the model is created, because the error box opens inside that call and blocks
    // it.
    guitest::AnswerNextBox([&](QMessageBox& box) {
        text = box.text();
        return box.button(QMessageBox::Ok);
    });
    EXPECT_FALSE(rig.app->createOptionsModel(false));
    const std::string path{datadir + "/regtest/settings.json"};
    std::string quoted;
    // Builds the path as the box must show it: /a&b becomes /a&&b, other characters stay as they
    // are.
    for (const char c : path) quoted += c == '&' ? std::string{"&&"} : std::string{c};
    EXPECT_TRUE(text.startsWith("Could not read setting \"listen\", ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QString::fromStdString("\nSettings file \"" + quoted + "\" might be corrupt or invalid.")))
        << text.toStdString();
}

} // namespace

namespace {

// The window over a started node, with the node model attached as the
// application attaches it.
class StartedWindow : public AppRig
{
public:
    // The order is fixed: appInitMain fills tip, which the window receives together with the
    // client model, and the client model needs the options model created by then. The window is
    // shown last, with its models in place.
    StartedWindow() : AppRig(std::vector<std::string>{})
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        window().setClientModel(client.get(), &tip);
        window().show();
    }
    // This body runs before the base class is destroyed, so window and node still exist. The
    // window drops its core signals first, so that none reaches it during the shutdown, and lets
    // go of the client model before that is deleted. The node is shut down last, as the client
    // model refers to it.
    ~StartedWindow()
    {
        window().unsubscribeFromCoreSignals();
        node().startShutdown();
        client->stop();
        window().setClientModel(nullptr);
        client.reset();
        node().appShutdown();
    }
    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
};

TEST(WindowOptionsTests, ClosingFollowsMinimizeOnClose)
{
    StartedWindow rig;
    int quits{0};
    QObject::connect(&rig.window(), &VeltrixGUI::quitRequested, [&] { ++quits; });
    ASSERT_TRUE(rig.app->getOptionsModel()->setOption(OptionsModel::MinimizeOnClose, true));
    rig.window().close();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(rig.window().isMinimized());
    // The window must follow the new value at once, without a restart.
    ASSERT_TRUE(rig.app->getOptionsModel()->setOption(OptionsModel::MinimizeOnClose, false));
    // The first close left the window minimized; it is shown again, so that the second close
    // starts from the same state as the first.
    rig.window().showNormal();
    rig.window().close();
    EXPECT_EQ(quits, 1);
}

TEST(WindowOptionsTests, MaskValuesSetBeforeARestartHoldAfterIt)
{
    // These names choose the file QSettings writes to. The rig does not exist yet, so they are set
    // by hand, and they must match the names used for regtest, or the rig would read another
    // store.
    QApplication::setOrganizationName(QAPP_ORG_NAME);
    QApplication::setApplicationName("Veltrix-Qt-regtest");
    QSettings{}.setValue("mask_values", true);
    StartedWindow rig;
    EXPECT_TRUE(rig.app->getOptionsModel()->getOption(OptionsModel::MaskValues).toBool());
    // Checks the window as well as the model: a stored value that did not reach the window would
    // leave the amounts visible after a restart.
    EXPECT_TRUE(rig.window().isPrivacyModeActivated());
}

} // namespace
