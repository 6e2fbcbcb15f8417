// The options dialog over a real options model: its form, the mapper that
// fills it and OK that writes it back, restart notices, the proxy check,
// the no-tray and no-wallet forms, reset and the configuration file, with
// screenshots of each state.
#include "apprig.h"

#include <common/args.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <interfaces/tipinfo.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/veltrixunits.h>

#include <QCheckBox>
#include <QComboBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QDesktopServices>
#include <QFontInfo>
#include <QLocale>
#include <QResource>
#include <QGroupBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::AppRig;

// Reads what is on disk at the time of the call, not the settings in memory. A missing file gives
// an empty string, so a before and after comparison also notices a file that gets created.
std::string SettingsJson(const AppRig& rig)
{
    std::ifstream file{rig.datadir + "/regtest/settings.json"};
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

// The rig is held by reference and must outlive this object, so tests declare the rig first.
struct Dialog {
    AppRig& rig;
    OptionsDialog dlg;
    explicit Dialog(AppRig& r, bool wallet = true) : rig{r}, dlg{nullptr, wallet}
    {
        // Setting the model fills the form. Values a test wants to see in the widgets must
        // therefore be stored before the Dialog is constructed.
        dlg.setModel(rig.app->getOptionsModel());
    }
    // The form's widget of that name and kind.
    template <typename T>
    T* W(const char* name) const
    {
        // The child must match in both name and class. A miss is recorded with the name but
        // doesn't stop the test, and the caller then gets null, so a wrong name here usually ends
        // in a crash right after the message.
        T* w{dlg.findChild<T*>(name)};
        EXPECT_TRUE(w) << name;
        return w;
    }
    QString Status() const { return W<QLabel>("statusLabel")->text(); }
};

// A table drives the check: every row names a widget, its exact class, its text, its tooltip and,
// for a label, the field it belongs to. The parts that don't fit the table, such as tabs, ranges
// and validators, follow one by one.
TEST(OptionsDialogTests, TheFormHoldsEveryWidget)
{
    AppRig rig{{}, /*make_window=*/false};
    Dialog d{rig};
    const QString url_tip{"Third-party URLs (e.g. a block explorer) that appear in the transactions tab as context "
                          "menu items. %s in the URL is replaced by transaction hash. Multiple URLs are separated "
                          "by vertical bar |."};
    const QString ip_tip{"IP address of the proxy (e.g. IPv4: 127.0.0.1 / IPv6: ::1)"};
    const QString reach{"Shows if the supplied default SOCKS5 proxy is used to reach peers via this network type."};
    struct Row {
        const char* name;
        const char* kind;
        // A null text, written {}, means that the text is not checked, while "" demands an empty
        // one. For the tip both mean that the widget must have no tooltip.
        QString text, tip;
        const char* buddy{nullptr};
    };
    const std::vector<Row> rows{
        {"veltrixAtStartup", "QCheckBox", "&Start Veltrix on system login", "Automatically start Veltrix after logging in to the system."},
        {"prune", "QCheckBox", "Prune &block storage to", "Enabling pruning significantly reduces the disk space required to store transactions. All blocks are still fully validated. Reverting this setting requires re-downloading the entire blockchain."},
        {"pruneSize", "QSpinBox", {}, {}},
        {"pruneSizeUnitLabel", "QLabel", "GB", {}},
        {"pruneWarning", "QLabel", "Reverting this setting requires re-downloading the entire blockchain.", {}},
        {"databaseCacheLabel", "QLabel", "Size of &database cache", "Maximum database cache size. Make sure you have enough RAM. A larger cache can contribute to faster sync, after which the benefit is less pronounced for most use cases. Lowering the cache size will reduce memory usage. Unused mempool memory is shared for this cache.", "databaseCache"},
        {"databaseCacheUnitLabel", "QLabel", "MiB", {}},
        {"threadsScriptVerifLabel", "QLabel", "Number of script &verification threads", "Set the number of script verification threads. Negative values correspond to the number of cores you want to leave free to the system.", "threadsScriptVerif"},
        {"threadsScriptVerif", "QSpinBox", {}, "(0 = auto, <0 = leave that many cores free)"},
        {"enableServer", "QCheckBox", "Enable R&PC server", "This allows you or a third party tool to communicate with the node through command-line and JSON-RPC commands."},
        {"subFeeFromAmount", "QCheckBox", "Subtract &fee from amount by default", "Whether to set subtract fee from amount as default or not."},
        {"coinControlFeatures", "QCheckBox", "Enable coin &control features", "Whether to show coin control features or not."},
        {"spendZeroConfChange", "QCheckBox", "&Spend unconfirmed change", "If you disable the spending of unconfirmed change, the change from a transaction cannot be used until that transaction has at least one confirmation. This also affects how your balance is computed."},
        {"m_enable_psbt_controls", "QCheckBox", "Enable &PSBT controls", "Whether to show PSBT controls."},
        {"externalSignerPathLabel", "QLabel", "&External signer script path", {}, "externalSignerPath"},
        {"mapPortNatpmp", "QCheckBox", "Map port using PCP or NA&T-PMP", "Automatically open the Veltrix client port on the router. This only works when your router supports PCP or NAT-PMP and it is enabled. The external port could be random."},
        {"allowIncoming", "QCheckBox", "Allow incomin&g connections", "Accept connections from outside."},
        {"connectSocks", "QCheckBox", "&Connect through SOCKS5 proxy (default proxy):", "Connect to the Veltrix network through a SOCKS5 proxy."},
        {"proxyIpLabel", "QLabel", "Proxy &IP:", {}, "proxyIp"},
        {"proxyIp", "QValidatedLineEdit", {}, ip_tip},
        {"proxyPortLabel", "QLabel", "&Port:", {}, "proxyPort"},
        {"proxyPort", "QLineEdit", {}, "Port of the proxy (e.g. 9050)"},
        {"proxyActiveNets", "QLabel", "Used for reaching peers via:", {}},
        {"proxyReachIPv4", "QCheckBox", "", reach},
        {"proxyReachIPv4Label", "QLabel", "IPv4", {}},
        {"proxyReachIPv6", "QCheckBox", "", reach},
        {"proxyReachIPv6Label", "QLabel", "IPv6", {}},
        {"proxyReachTor", "QCheckBox", "", reach},
        {"proxyReachTorLabel", "QLabel", "Tor", {}},
        {"connectSocksTor", "QCheckBox", "Use separate SOCKS&5 proxy to reach peers via Tor onion services:", "Connect to the Veltrix network through a separate SOCKS5 proxy for Tor onion services."},
        {"proxyIpTorLabel", "QLabel", "Proxy &IP:", {}, "proxyIpTor"},
        {"proxyIpTor", "QValidatedLineEdit", {}, ip_tip},
        {"proxyPortTorLabel", "QLabel", "&Port:", {}, "proxyPortTor"},
        {"proxyPortTor", "QLineEdit", {}, "Port of the proxy (e.g. 9050)"},
        {"showTrayIcon", "QCheckBox", "&Show tray icon", "Show the icon in the system tray."},
        {"minimizeToTray", "QCheckBox", "&Minimize to the tray instead of the taskbar", "Show only a tray icon after minimizing the window."},
        {"minimizeOnClose", "QCheckBox", "M&inimize on close", "Minimize instead of exit the application when the window is closed. When this option is enabled, the application will be closed only after selecting Exit in the menu."},
        {"langLabel", "QLabel", "User Interface &language:", {}, "lang"},
        {"lang", "QValueComboBox", {}, "The user interface language can be set here. This setting will take effect after restarting Veltrix."},
        {"unitLabel", "QLabel", "&Unit to show amounts in:", {}, "unit"},
        {"unit", "QValueComboBox", {}, "Choose the default subdivision unit to show in the interface and when sending coins."},
        {"thirdPartyTxUrlsLabel", "QLabel", "&Third-party transaction URLs", url_tip, "thirdPartyTxUrls"},
        {"thirdPartyTxUrls", "QLineEdit", {}, url_tip},
        {"moneyFontLabel", "QLabel", "Font in the Overview tab: ", {}, "moneyFont"},
        {"moneyFont", "QComboBox", {}, {}},
        {"moneyFont_preview", "QLabel", "111.11111111 VTR\n909.09090909 VTR", {}},
        {"overriddenByCommandLineInfoLabel", "QLabel", "Options set in this dialog are overridden by the command line:", {}},
        {"openVeltrixConfButton", "QPushButton", "Open Configuration File", "Open the Veltrix configuration file from the working directory."},
        {"resetButton", "QPushButton", "&Reset Options", "Reset all client options to default."},
        {"okButton", "QPushButton", "&OK", {}},
        {"cancelButton", "QPushButton", "&Cancel", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The lookup goes through QWidget and then compares the class name, because findChild also
        // accepts subclasses: asked for a QLineEdit it would be content with a QValidatedLineEdit.
        auto* w{d.dlg.findChild<QWidget*>(r.name)};
        ASSERT_TRUE(w);
        EXPECT_STREQ(w->metaObject()->className(), r.kind);
        if (!r.text.isNull()) {
            // Reading text as a property works alike for check boxes, labels and buttons, without
            // a cast for each class.
            EXPECT_EQ(w->property("text").toString(), r.text);
        }
        EXPECT_EQ(w->toolTip(), r.tip.isNull() ? QString{} : r.tip);
        if (r.buddy) {
            // The & shortcut in a label moves the focus to its buddy, so a wrong buddy would send
            // the user to another field.
            EXPECT_EQ(qobject_cast<QLabel*>(w)->buddy(), d.dlg.findChild<QWidget*>(r.buddy));
        }
    }
    EXPECT_TRUE(d.W<QLineEdit>("externalSignerPath")->toolTip().contains("Veltrix compatible script"));
    EXPECT_TRUE(d.W<QLineEdit>("externalSignerPath")->toolTip().endsWith("Beware: malware can steal your coins!"));
    // Qt's default format guesses whether a label's text is markup. These labels must be set to
    // plain text, so that their content is shown literally, including the one that lists command
    // line options.
    for (const char* plain : {"pruneSizeUnitLabel", "pruneWarning", "databaseCacheLabel", "databaseCacheUnitLabel",
                              "threadsScriptVerifLabel", "proxyIpLabel", "proxyPortLabel", "proxyActiveNets",
                              "proxyReachIPv4Label", "proxyReachIPv6Label", "proxyReachTorLabel", "proxyIpTorLabel",
                              "proxyPortTorLabel", "langLabel", "unitLabel", "overriddenByCommandLineInfoLabel",
                              "overriddenByCommandLineLabel", "statusLabel"}) {
        EXPECT_EQ(d.dlg.findChild<QLabel*>(plain)->textFormat(), Qt::PlainText) << plain;
    }
    QStringList pages, titles;
    // Pages are compared by object name and by title, both in tab order, so moving a tab fails
    // here even if its content is unchanged.
    for (int i{0}; i < d.W<QTabWidget>("tabWidget")->count(); ++i) {
        pages << d.W<QTabWidget>("tabWidget")->widget(i)->objectName();
        titles << d.W<QTabWidget>("tabWidget")->tabText(i);
    }
    EXPECT_EQ(pages, (QStringList{"tabMain", "tabWallet", "tabNetwork", "tabWindow", "tabDisplay"}));
    EXPECT_EQ(titles, (QStringList{"&Main", "W&allet", "&Network", "&Window", "&Display"}));
    EXPECT_EQ(d.W<QTabWidget>("tabWidget")->currentIndex(), 0);
    EXPECT_TRUE(d.W<QPushButton>("okButton")->isDefault());
    EXPECT_EQ(d.dlg.windowTitle(), "Options");
    EXPECT_TRUE(d.dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(d.W<QGroupBox>("groupBox")->title(), "Expert");
    EXPECT_EQ(d.W<QGroupBox>("groupBoxHww")->title(), "External Signer (e.g. hardware wallet)");
    EXPECT_EQ(d.W<QLabel>("statusLabel")->font().weight(), QFont::Bold);
    // The rig gives -natpmp=0 and -listen=0 on the command line.
    EXPECT_EQ(d.W<QLabel>("overriddenByCommandLineLabel")->text(), "-natpmp=0 -listen=0 ");

    // Ranges.
    EXPECT_EQ(d.W<QSpinBox>("databaseCache")->minimum(), 4);
    EXPECT_EQ(d.W<QSpinBox>("databaseCache")->maximum(), 2147483647);
    // The lower bound depends on the machine: with 8 cores it is -8, which would leave all of them
    // free.
    EXPECT_EQ(d.W<QSpinBox>("threadsScriptVerif")->minimum(), -GetNumCores());
    EXPECT_EQ(d.W<QSpinBox>("threadsScriptVerif")->maximum(), 15);
    EXPECT_EQ(d.W<QSpinBox>("pruneSize")->minimum(), 1);
    EXPECT_EQ(d.W<QSpinBox>("pruneSize")->maximum(), 2147483647);
    // The validator limits what can be typed. It doesn't check text set from code, which the proxy
    // test uses to put a zero into the field.
    for (QLineEdit* port : {d.W<QLineEdit>("proxyPort"), d.W<QLineEdit>("proxyPortTor")}) {
        const auto* v{qobject_cast<const QIntValidator*>(port->validator())};
        ASSERT_TRUE(v);
        EXPECT_EQ(v->bottom(), 1);
        EXPECT_EQ(v->top(), 65535);
    }
    for (int i{0}; i < d.W<QTabWidget>("tabWidget")->count(); ++i) {
        // Only the current page is drawn, so each page has to be made current before its picture
        // is taken.
        d.W<QTabWidget>("tabWidget")->setCurrentIndex(i);
        guitest::SaveScreenshot(d.dlg, "options_" + d.W<QTabWidget>("tabWidget")->widget(i)->objectName());
    }
}

// Values are stored first, then the dialog is built and its widgets compared, and at last OK is
// pressed while the model's change signals are recorded. Both directions of the mapping are
// covered by one set of values.
TEST(OptionsDialogTests, FillsFromTheModelAndOkWritesInMappingOrder)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    using O = OptionsModel;
    // A store of values other than the defaults.
    ASSERT_TRUE(rig.node().updateRwSetting("par", "3"));
    ASSERT_TRUE(rig.node().updateRwSetting("dbcache", "700"));
    // This number must appear as 4 in the form, whose unit label says GB, so the prune size is
    // converted on its way to the widget and not shown as stored.
    ASSERT_TRUE(rig.node().updateRwSetting("prune", "3814"));
    ASSERT_TRUE(rig.node().updateRwSetting("spendzeroconfchange", false));
    ASSERT_TRUE(rig.node().updateRwSetting("signer", "/opt/hwi"));
    ASSERT_TRUE(rig.node().updateRwSetting("server", true));
    ASSERT_TRUE(rig.node().updateRwSetting("proxy", "10.0.0.5:1080"));
    ASSERT_TRUE(rig.node().updateRwSetting("onion", "10.0.0.6:9051"));
    // These options go through the model, while the ones above are put straight into the node's
    // settings.
    ASSERT_TRUE(m.setOption(O::CoinControlFeatures, true));
    ASSERT_TRUE(m.setOption(O::SubFeeFromAmount, true));
    ASSERT_TRUE(m.setOption(O::EnablePsbtControls, true));
    ASSERT_TRUE(m.setOption(O::MinimizeOnClose, true));
    ASSERT_TRUE(m.setOption(O::DisplayUnit, QVariant::fromValue(VeltrixUnit::uVTR)));
    ASSERT_TRUE(m.setOption(O::ThirdPartyTxUrls, "https://e/%s"));
    // Clears the flag after the setup, so that the check at the end of the test can only pass
    // through what OK does.
    m.setRestartRequired(false);

    // Built only now, because the constructor is what fills the form.
    Dialog d{rig};
    EXPECT_EQ(d.W<QSpinBox>("threadsScriptVerif")->value(), 3);
    EXPECT_EQ(d.W<QSpinBox>("databaseCache")->value(), 700);
    EXPECT_TRUE(d.W<QCheckBox>("prune")->isChecked());
    EXPECT_EQ(d.W<QSpinBox>("pruneSize")->value(), 4);
    EXPECT_TRUE(d.W<QSpinBox>("pruneSize")->isEnabled());
    EXPECT_FALSE(d.W<QCheckBox>("spendZeroConfChange")->isChecked());
    EXPECT_TRUE(d.W<QCheckBox>("coinControlFeatures")->isChecked());
    EXPECT_TRUE(d.W<QCheckBox>("subFeeFromAmount")->isChecked());
    EXPECT_EQ(d.W<QLineEdit>("externalSignerPath")->text(), "/opt/hwi");
    EXPECT_TRUE(d.W<QCheckBox>("m_enable_psbt_controls")->isChecked());
    EXPECT_TRUE(d.W<QCheckBox>("enableServer")->isChecked());
    EXPECT_TRUE(d.W<QCheckBox>("connectSocks")->isChecked());
    EXPECT_EQ(d.W<QValidatedLineEdit>("proxyIp")->text(), "10.0.0.5");
    EXPECT_EQ(d.W<QLineEdit>("proxyPort")->text(), "1080");
    EXPECT_TRUE(d.W<QValidatedLineEdit>("proxyIp")->isEnabled());
    EXPECT_TRUE(d.W<QCheckBox>("connectSocksTor")->isChecked());
    EXPECT_EQ(d.W<QValidatedLineEdit>("proxyIpTor")->text(), "10.0.0.6");
    EXPECT_EQ(d.W<QLineEdit>("proxyPortTor")->text(), "9051");
    EXPECT_TRUE(d.W<QCheckBox>("minimizeOnClose")->isChecked());
    EXPECT_EQ(d.W<QValueComboBox>("unit")->value().value<VeltrixUnit>(), VeltrixUnit::uVTR);
    EXPECT_EQ(d.W<QLineEdit>("thirdPartyTxUrls")->text(), "https://e/%s");
    // No language was stored, and the default entry carries an empty string as its value.
    EXPECT_EQ(d.W<QValueComboBox>("lang")->value().toString(), "");
    // Filling raises no notice.
    EXPECT_EQ(d.Status(), "");

    // OK: the font first, then the mapped rows in the mapper's order.
    std::vector<int> rows;
    // Connected after the form is filled, so the list holds only what comes from the edits and OK.
    // Since the whole list is compared, an edit that wrote to the model before OK would also show
    // up as an extra or misplaced row.
    QObject::connect(&m, &QAbstractItemModel::dataChanged, [&](const QModelIndex& i) { rows.push_back(i.row()); });
    d.W<QSpinBox>("databaseCache")->setValue(800);
    d.W<QLineEdit>("proxyPort")->setText("1090");
    d.W<QComboBox>("moneyFont")->setCurrentIndex(1);
    QTest::mouseClick(d.W<QPushButton>("okButton"), Qt::LeftButton);
    // Unedited rows are written as well: Server is in the list though nothing touched it here. The
    // two tray options are missing because the tests run without a system tray.
    const std::vector<int> order{O::FontForMoney, O::StartOnSystemStartup, O::ThreadsScriptVerif, O::DatabaseCache,
                                 O::Prune, O::PruneSize, O::SpendZeroConfChange, O::CoinControlFeatures,
                                 O::SubFeeFromAmount, O::ExternalSignerPath, O::EnablePsbtControls, O::UseNatpmp,
                                 O::Listen, O::Server, O::UseProxy, O::ProxyHost, O::ProxyPort,
                                 O::UseSeparateProxyTor, O::ProxyHostTor, O::ProxyPortTor, O::MinimizeOnClose,
                                 O::Language, O::DisplayUnit, O::ThirdPartyTxUrls};
    EXPECT_EQ(rows, order);
    EXPECT_EQ(d.dlg.result(), QDialog::Accepted);
    const std::string json{SettingsJson(rig)};
    EXPECT_NE(json.find("\"dbcache\": \"800\""), std::string::npos) << json;
    // Host and port are separate fields but share one setting. Changing the port from 1080 to 1090
    // must keep the host that was stored with it.
    EXPECT_NE(json.find("\"proxy\": \"10.0.0.5:1090\""), std::string::npos) << json;
    // The font choice is kept in QSettings and not in the JSON file; index 1 of the box stands for
    // this value.
    EXPECT_EQ(QSettings{}.value("FontForMoney").toString(), "best_system");
    EXPECT_TRUE(m.isRestartRequired());
}

// The notice depends on the new value: switching on or choosing a non-zero number gives the
// persistent text, switching off or choosing zero gives the transient one. The later part waits
// for the transient notice to run out.
TEST(OptionsDialogTests, RestartNoticesFollowTheEdits)
{
    AppRig rig{{}, /*make_window=*/false};
    Dialog d{rig};
    const QString persistent{"Client restart required to activate changes."};
    const QString transient{"This change would require a client restart."};
    EXPECT_EQ(d.Status(), "");
    // click() is used and not setChecked(), as it also emits clicked, the way a user's click does.
    // The box starts unchecked, so the first click turns it on.
    d.W<QCheckBox>("enableServer")->click();
    EXPECT_EQ(d.Status(), persistent);
    EXPECT_EQ(d.W<QLabel>("statusLabel")->styleSheet(), "QLabel { color: red; }");
    guitest::SaveScreenshot(d.dlg, "options_restart_notice");
    d.W<QCheckBox>("enableServer")->click();
    EXPECT_EQ(d.Status(), transient);
    d.W<QSpinBox>("databaseCache")->setValue(0 + 4); // non-zero: persistent
    EXPECT_EQ(d.Status(), persistent);
    // A spin box signals only real changes. Passing through 1 makes sure that the final 0 is a
    // change, whatever the box held before.
    d.W<QSpinBox>("threadsScriptVerif")->setValue(0);
    d.W<QSpinBox>("threadsScriptVerif")->setValue(1);
    d.W<QSpinBox>("threadsScriptVerif")->setValue(0); // zero: transient
    EXPECT_EQ(d.Status(), transient);
    for (QWidget* w : std::vector<QWidget*>{d.W<QLineEdit>("externalSignerPath"), d.W<QLineEdit>("thirdPartyTxUrls")}) {
        // Cleared before each edit, otherwise the transient text left by the previous one would
        // satisfy the check.
        d.W<QLabel>("statusLabel")->clear();
        // A key press counts as an edit by the user, so it emits textEdited; setText would emit
        // only textChanged.
        QTest::keyClick(w, Qt::Key_A);
        EXPECT_EQ(d.Status(), transient) << w->objectName().toStdString();
    }
    d.W<QLabel>("statusLabel")->clear();
    // With catalogues present this picks the last entry. With just the default entry it selects
    // index 0, which is already current and signals nothing, so the next line moves to -1 to force
    // a change.
    d.W<QValueComboBox>("lang")->setCurrentIndex(d.W<QValueComboBox>("lang")->count() - 1);
    if (d.W<QValueComboBox>("lang")->count() == 1) d.W<QValueComboBox>("lang")->setCurrentIndex(-1); // no catalogue: leave "(default)"
    EXPECT_EQ(d.Status(), transient);

    // The transient notice clears after its 10 seconds, or turns into the
    // persistent one when a restart is due. The bounds only guard against a
    // hang: a loaded machine may run the timer late.
    // allowIncoming starts checked: each odd click unchecks it.
    ASSERT_TRUE(d.W<QCheckBox>("allowIncoming")->isChecked());
    d.W<QCheckBox>("allowIncoming")->click();
    EXPECT_EQ(d.Status(), transient);
    // qWaitFor keeps processing events while it waits, which the notice's timer needs in order to
    // fire.
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.Status().isEmpty(); }, 30000));
    rig.app->getOptionsModel()->setRestartRequired(true);
    // The box was left unchecked above, so the first click checks it and the second unchecks it
    // again. That ends on the transient notice, this time with the restart flag set.
    d.W<QCheckBox>("allowIncoming")->click();
    d.W<QCheckBox>("allowIncoming")->click();
    EXPECT_EQ(d.Status(), transient);
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.Status() == persistent; }, 30000));

    // Two clicks on prune show and then hide its warning.
    EXPECT_FALSE(d.W<QLabel>("pruneWarning")->isVisibleTo(&d.dlg));
    d.W<QCheckBox>("prune")->click();
    // The dialog is never shown in this test, so isVisible() would be false for every widget.
    // isVisibleTo() asks whether the label would be visible if the dialog were.
    EXPECT_TRUE(d.W<QLabel>("pruneWarning")->isVisibleTo(&d.dlg));
    EXPECT_EQ(d.Status(), persistent);
    d.W<QCheckBox>("prune")->click();
    EXPECT_FALSE(d.W<QLabel>("pruneWarning")->isVisibleTo(&d.dlg));
    EXPECT_EQ(d.Status(), transient);
}

// Each case sets the address and checks two results together: whether OK is enabled and whether
// the error text is shown. The port and the switch are then varied with a valid address, and the
// Tor field is tried last.
TEST(OptionsDialogTests, ChecksTheProxyInput)
{
    AppRig rig{{}, /*make_window=*/false};
    Dialog d{rig};
    const QString error{"The supplied proxy address is invalid."};
    d.W<QCheckBox>("connectSocks")->setChecked(true);
    d.W<QLineEdit>("proxyPort")->setText("9050");
    struct Case {
        QString ip;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true}, {"::1", true}, {"", true}, {"127.0.0.1:9050", false},
                                           {"localhost", false}, {"0.0.0.0", false}, {"::", false},
                                           {"255.255.255.255", false}, {"1.2.3.4:0", false}}) {
        SCOPED_TRACE(c.ip.toStdString());
        // Removes the error of the previous case, so that a valid address isn't judged by an old
        // message.
        d.W<QLabel>("statusLabel")->clear();
        d.W<QValidatedLineEdit>("proxyIp")->setText(c.ip);
        // The field marks itself when editing ends.
        Q_EMIT d.W<QValidatedLineEdit>("proxyIp")->editingFinished();
        // Invoked by name through the meta-object, which works whatever the slot's access level.
        // Field and test share a thread, so the check has finished when this returns.
        QMetaObject::invokeMethod(d.W<QValidatedLineEdit>("proxyIp"), "checkValidity");
        EXPECT_EQ(d.W<QPushButton>("okButton")->isEnabled(), c.ok);
        EXPECT_EQ(d.Status() == error, !c.ok);
        if (c.ip == "0.0.0.0") guitest::SaveScreenshot(d.dlg, "options_proxy_error");
    }
    // The port: empty or zero with the proxy on is refused; with it off it
    // is not looked at.
    d.W<QValidatedLineEdit>("proxyIp")->setText("127.0.0.1");
    QMetaObject::invokeMethod(d.W<QValidatedLineEdit>("proxyIp"), "checkValidity");
    // The address is valid at this point, so the port alone must turn OK off.
    for (const QString& port : {QString{""}, QString{"0"}}) {
        d.W<QLineEdit>("proxyPort")->setText(port);
        EXPECT_FALSE(d.W<QPushButton>("okButton")->isEnabled()) << port.toStdString();
        EXPECT_EQ(d.Status(), error);
    }
    // The port field still holds 0. Switching the proxy off has to enable OK and remove the
    // message all the same.
    d.W<QCheckBox>("connectSocks")->setChecked(false);
    EXPECT_TRUE(d.W<QPushButton>("okButton")->isEnabled());
    EXPECT_EQ(d.Status(), "");
    // An invalid Tor field alone: OK off, no message.
    d.W<QCheckBox>("connectSocksTor")->setChecked(true);
    d.W<QLineEdit>("proxyPortTor")->setText("9051");
    // Well formed but refused, as in the address cases above. The main proxy is off, so the Tor
    // field is the only reason for OK to be disabled.
    d.W<QValidatedLineEdit>("proxyIpTor")->setText("0.0.0.0");
    QMetaObject::invokeMethod(d.W<QValidatedLineEdit>("proxyIpTor"), "checkValidity");
    EXPECT_FALSE(d.W<QPushButton>("okButton")->isEnabled());
    EXPECT_EQ(d.Status(), "");
}

// Return in a line edit normally presses the dialog's default button, here OK. An address that is
// refused must be caught before that stores anything or closes the dialog.
TEST(OptionsDialogTests, EnterInAProxyFieldStoresNothingInvalid)
{
    AppRig rig{{}, /*make_window=*/false};
    Dialog d{rig};
    d.dlg.show();
    // Taken after the dialog is built, so that only the typing and the Return key lie between the
    // two readings.
    const std::string before{SettingsJson(rig)};
    d.W<QCheckBox>("connectSocks")->click();
    d.W<QValidatedLineEdit>("proxyIp")->setFocus();
    // Removes any address already in the field, so that the typed text stands alone.
    d.W<QValidatedLineEdit>("proxyIp")->clear();
    QTest::keyClicks(d.W<QValidatedLineEdit>("proxyIp"), "0.0.0.0");
    QTest::keyClick(d.W<QValidatedLineEdit>("proxyIp"), Qt::Key_Return);
    // Needed besides the result check below: the result is 0 both for a dialog still open and for
    // a rejected one, and only visibility tells them apart.
    EXPECT_TRUE(d.dlg.isVisible());
    EXPECT_EQ(d.Status(), "The supplied proxy address is invalid.");
    EXPECT_EQ(SettingsJson(rig), before);
    EXPECT_EQ(d.dlg.result(), 0);
}

// Options that can't be used are shown switched off, but OK must not write that display back. All
// three are stored as true, and all three must still be true after OK.
TEST(OptionsDialogTests, WithoutATrayOrAWalletThoseOptionsStayAsTheyWere)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    // The test makes sense only without a system tray, so it stops here if the platform offers
    // one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // offscreen
    ASSERT_TRUE(m.setOption(OptionsModel::ShowTrayIcon, true));
    ASSERT_TRUE(m.setOption(OptionsModel::MinimizeToTray, true));
    ASSERT_TRUE(m.setOption(OptionsModel::CoinControlFeatures, true));
    Dialog d{rig, /*wallet=*/false};
    EXPECT_FALSE(d.W<QCheckBox>("showTrayIcon")->isEnabled());
    EXPECT_FALSE(d.W<QCheckBox>("showTrayIcon")->isChecked());
    EXPECT_FALSE(d.W<QCheckBox>("minimizeToTray")->isEnabled());
    EXPECT_FALSE(d.W<QCheckBox>("minimizeToTray")->isChecked());
    // The wallet page still exists as a child and can be found by name; it has merely been taken
    // out of the tabs, leaving four of the five pages.
    EXPECT_EQ(d.W<QTabWidget>("tabWidget")->indexOf(d.W<QWidget>("tabWallet")), -1);
    EXPECT_EQ(d.W<QTabWidget>("tabWidget")->count(), 4);
    // isHidden() reports an explicit hide. Checking isVisible() would prove nothing, as the dialog
    // itself isn't on screen.
    EXPECT_TRUE(d.W<QLineEdit>("thirdPartyTxUrls")->isHidden());
    EXPECT_TRUE(d.W<QLabel>("thirdPartyTxUrlsLabel")->isHidden());
    QTest::mouseClick(d.W<QPushButton>("okButton"), Qt::LeftButton);
    EXPECT_TRUE(m.getShowTrayIcon());
    EXPECT_TRUE(QSettings{}.value("fMinimizeToTray").toBool());
    EXPECT_TRUE(m.getCoinControlFeatures());
}

// The same button is pressed twice. Cancel must leave the stored option alone and send no signal;
// Yes must remove the option, keep a backup of the settings and ask for shutdown.
TEST(OptionsDialogTests, ResetAsksFirst)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    // Supplies the data directory that the question quotes. It is declared before the dialog, so
    // it is destroyed after it.
    ClientModel client{rig.node(), &m};
    ASSERT_TRUE(m.setOption(OptionsModel::MinimizeOnClose, true));
    Dialog d{rig};
    d.dlg.setClientModel(&client);
    // The dialog only emits this signal and leaves the quitting to its listener, so a test can
    // press Yes and carry on.
    QSignalSpy quit{&d.dlg, &OptionsDialog::quitOnReset};
    QString text, title;
    // Set up before the click, because the click doesn't return until the modal box has been
    // answered.
    guitest::AnswerNextBox([&](QMessageBox& box) {
        text = box.text();
        title = box.windowTitle();
        // With Cancel as the default, a careless Enter doesn't reset anything.
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Cancel));
        guitest::SaveScreenshot(box, "options_reset_box");
        return box.button(QMessageBox::Cancel);
    });
    QTest::mouseClick(d.W<QPushButton>("resetButton"), Qt::LeftButton);
    EXPECT_EQ(title, "Confirm options reset");
    EXPECT_EQ(text, "Client restart required to activate changes.<br><br>Current settings will be backed up at \"" +
                        client.dataDir() + "\".<br><br>Client will be shut down. Do you want to proceed?");
    EXPECT_EQ(quit.count(), 0);
    EXPECT_TRUE(QSettings{}.value("fMinimizeOnClose").toBool());

    guitest::AnswerNextBox([](QMessageBox& box) { return box.button(QMessageBox::Yes); });
    QTest::mouseClick(d.W<QPushButton>("resetButton"), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
    // The key must be gone altogether; a stored false would not be the same as a reset to the
    // default.
    EXPECT_FALSE(QSettings{}.contains("fMinimizeOnClose"));
    EXPECT_TRUE(fs::exists(fs::PathFromUtf8(rig.datadir + "/regtest/guisettings.ini.bak")));
}


TEST(OptionsDialogTests, AStoredCustomFontIsListedFirst)
{
    AppRig rig{{}, /*make_window=*/false};
    const QFont custom{GUIUtil::FIXED_PITCH_FAMILY, 15};
    ASSERT_TRUE(rig.app->getOptionsModel()->setOption(OptionsModel::FontForMoney,
                                                      QVariant::fromValue(OptionsModel::FontChoice{custom})));
    Dialog d{rig};
    auto* cb{d.W<QComboBox>("moneyFont")};
    // The stored font takes an extra entry at the top and moves the usual ones down, so index 1 is
    // no longer the entry it is in a dialog without a custom font.
    EXPECT_EQ(cb->count(), 4);
    EXPECT_EQ(cb->currentIndex(), 0);
    // Compares with the family Qt really uses, since the requested one may not be installed and a
    // substitute would have another name.
    EXPECT_EQ(cb->itemText(0), QFontInfo(custom).family());
    EXPECT_EQ(d.W<QLabel>("moneyFont_preview")->font().pointSize(), 15);
}

// The node started, so that its proxies are in force.
struct StartedNode : AppRig {
    explicit StartedNode(const std::vector<std::string>& extra) : AppRig(extra, /*make_window=*/false)
    {
        // The base part has to be initialised before the node's main start, which fills in tip.
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
    }
    ~StartedNode()
    {
        // This body runs before the AppRig base is destroyed, so the node is asked to stop and
        // then shut down while the rig it belongs to still exists.
        node().startShutdown();
        node().appShutdown();
    }
    interfaces::BlockAndHeaderTipInfo tip;
};

// The marks for the proxy typed in, against the node started with extra:
// tor tells whether the onion proxy is the -proxy one.
void CheckProxyMarks(const std::vector<std::string>& extra, bool tor)
{
    // The options in extra decide which proxies are in force; the form is then compared with them.
    StartedNode rig{extra};
    Dialog d{rig};
    // The command line is not a stored setting: type the proxy in.
    d.W<QCheckBox>("connectSocks")->setChecked(true);
    d.W<QValidatedLineEdit>("proxyIp")->setText("127.0.0.1");
    d.W<QLineEdit>("proxyPort")->setText("9050");
    // Called by name, so the marks are refreshed at once and the checks need not depend on which
    // edit triggers an update.
    QMetaObject::invokeMethod(&d.dlg, "updateDefaultProxyNets");
    EXPECT_TRUE(d.W<QCheckBox>("proxyReachIPv4")->isChecked());
    EXPECT_TRUE(d.W<QCheckBox>("proxyReachIPv6")->isChecked());
    EXPECT_EQ(d.W<QCheckBox>("proxyReachTor")->isChecked(), tor);
    // Nothing but a separate onion proxy listens for this port in these tests. With -proxy alone
    // the Tor mark goes off; with -onion at 9051 it comes on, which is why the expected value is
    // the opposite of tor.
    d.W<QLineEdit>("proxyPort")->setText("9051");
    QMetaObject::invokeMethod(&d.dlg, "updateDefaultProxyNets");
    EXPECT_FALSE(d.W<QCheckBox>("proxyReachIPv4")->isChecked());
    EXPECT_EQ(d.W<QCheckBox>("proxyReachTor")->isChecked(), !tor);
}

// With no -onion given, Tor uses the default proxy as well: all three marks are on for port 9050
// and IPv4 and Tor are off for 9051.
TEST(OptionsDialogTests, TheOnionProxyFollowsTheDefaultProxy) { CheckProxyMarks({"-proxy=127.0.0.1:9050"}, true); }

TEST(OptionsDialogTests, ASeparateOnionProxyIsNotMarked)
{
    // IPv4 and IPv6 match port 9050 while Tor matches only 9051.
    CheckProxyMarks({"-proxy=127.0.0.1:9050", "-onion=127.0.0.1:9051"}, false);
}


TEST(OptionsDialogTests, ListsTheLanguagesOfTheResources)
{
    AppRig rig{{}, /*make_window=*/false};
    // Registered before the dialog is built, because the list of languages must already find the
    // translations when the form is created.
    ASSERT_TRUE(QResource::registerResource(VELTRIX_QT_TEST_LANGUAGES));
    Dialog d{rig};
    auto* lang{d.W<QValueComboBox>("lang")};
    // The default entry plus the two languages of the resource; asserted first, as the checks
    // below index into the list.
    ASSERT_EQ(lang->count(), 3);
    EXPECT_EQ(lang->itemText(0), "(default)");
    EXPECT_EQ(lang->itemData(0).toString(), "");
    EXPECT_EQ(lang->itemText(1), QLocale{"de"}.nativeLanguageName() + " (de)");
    EXPECT_EQ(lang->itemData(1).toString(), "de");
    // A code with a territory shows both native names, while plain de above shows the language
    // alone.
    EXPECT_EQ(lang->itemText(2),
              QLocale{"pt_BR"}.nativeLanguageName() + " - " + QLocale{"pt_BR"}.nativeTerritoryName() + " (pt_BR)");
    EXPECT_EQ(lang->itemData(2).toString(), "pt_BR");
    // Choosing one is a transient restart notice, and OK stores it.
    lang->setCurrentIndex(2);
    EXPECT_EQ(d.Status(), "This change would require a client restart.");
    QTest::mouseClick(d.W<QPushButton>("okButton"), Qt::LeftButton);
    EXPECT_NE(SettingsJson(rig).find("\"lang\": \"pt_BR\""), std::string::npos) << SettingsJson(rig);
    // Takes the test languages away again, so that dialogs in later tests don't list them.
    QResource::unregisterResource(VELTRIX_QT_TEST_LANGUAGES);
}

// Takes the desktop's file URLs instead of xdg-open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Qt calls the handler's slot by its name, so open must stay a slot under that name and the
    // class needs its Q_OBJECT macro and the moc include at the end.
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    // Qt keeps a pointer to the handler, so it has to be withdrawn before the object goes away.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

// Three presses of the button: Cancel creates no file, Continue creates an empty one and opens it,
// and Continue with a directory in the file's place leads to an error box.
TEST(OptionsDialogTests, OpensTheConfigurationFile)
{
    AppRig rig{{}, /*make_window=*/false};
    Dialog d{rig};
    UrlCatcher catcher;
    const fs::path conf{g_args.GetConfigFilePath()};
    auto answer = [&](const QString& button) {
        // The button's name is copied into the answerer, which runs after this helper has
        // returned; a reference to the parameter would then dangle.
        guitest::AnswerNextBox([button](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Configuration options");
            EXPECT_EQ(box.icon(), QMessageBox::Information);
            EXPECT_EQ(box.text(), "The configuration file is used to specify advanced user options which override "
                                  "GUI settings. Additionally, any command-line options will override this "
                                  "configuration file.");
            EXPECT_EQ(box.defaultButton()->text(), "Continue");
            if (button == "Continue") guitest::SaveScreenshot(box, "options_config_box");
            // Continue isn't looked up as a standard button, so the box is searched by button
            // text.
            for (QAbstractButton* b : box.buttons()) {
                if (b->text() == button) return b;
            }
            // The cast gives both returns the same type, which the lambda's deduced return type
            // requires.
            return static_cast<QAbstractButton*>(nullptr);
        });
    };
    answer("Cancel");
    QTest::mouseClick(d.W<QPushButton>("openVeltrixConfButton"), Qt::LeftButton);
    EXPECT_FALSE(fs::exists(conf));
    answer("Continue");
    QTest::mouseClick(d.W<QPushButton>("openVeltrixConfButton"), Qt::LeftButton);
    EXPECT_TRUE(fs::exists(conf));
    EXPECT_EQ(fs::file_size(conf), 0U);
    // Only the confirmed press may open the file, so the cancelled one must not have added a URL.
    ASSERT_EQ(catcher.opened.size(), 1);

    fs::remove(conf);
    // A directory at the file's path can't be opened as a file, which makes the failure
    // independent of user rights.
    fs::create_directories(conf);
    QString error;
    // The error box's answerer starts only once Continue is pressed: two
    // answerers polling at once could both see the first box, and the one
    // that gives up on it would leave the error box open for ever.
    guitest::AnswerNextBox([&](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Configuration options");
        guitest::AnswerNextBox([&](QMessageBox& next) {
            EXPECT_EQ(next.windowTitle(), "Error");
            error = next.text();
            return next.button(QMessageBox::Ok);
        });
        for (QAbstractButton* b : box.buttons()) {
            if (b->text() == "Continue") return b;
        }
        return static_cast<QAbstractButton*>(nullptr);
    });
    QTest::mouseClick(d.W<QPushButton>("openVeltrixConfButton"), Qt::LeftButton);
    EXPECT_EQ(error, "The configuration file could not be opened.");
    fs::remove(conf);
}

// Three settings are changed and none can be saved, yet one press of OK may show only one box. A
// second round with a new dialog checks that the box comes again for the next OK.
TEST(OptionsDialogTests, FailedWritesShowOneBoxPerOk)
{
    AppRig rig{{}, /*make_window=*/false};
    OptionsModel& m{*rig.app->getOptionsModel()};
    // A directory under the temporary file's name keeps the settings from being written there. The
    // file inside makes it non-empty, so a simple remove can't clear it out of the way.
    const fs::path blocker{fs::PathFromUtf8(rig.datadir + "/regtest/settings.json.tmp")};
    fs::create_directories(blocker);
    std::ofstream{blocker / "keep"}.put('x');
    for (int ok_press{0}; ok_press < 2; ++ok_press) {
        Dialog d{rig};
        // The values differ between the rounds (900 and 901, on and off, 2 and 3), so the second
        // OK has changes of its own to store.
        d.W<QSpinBox>("databaseCache")->setValue(900 + ok_press);
        d.W<QCheckBox>("enableServer")->setChecked(ok_press == 0);
        d.W<QSpinBox>("threadsScriptVerif")->setValue(2 + ok_press);
        int boxes{0};
        QString text;
        // A repeating timer closes every box it meets and counts them. An answerer for a single
        // box would miss a second one and leave the test hanging on it.
        QTimer counter;
        QObject::connect(&counter, &QTimer::timeout, [&] {
            if (auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())}) {
                ++boxes;
                text = box->text();
                box->button(QMessageBox::Ok)->click();
            }
        });
        // Started before the click, because the click returns only after the boxes are closed.
        counter.start(5);
        QTest::mouseClick(d.W<QPushButton>("okButton"), Qt::LeftButton);
        EXPECT_EQ(boxes, 1);
        EXPECT_TRUE(text.startsWith("Settings file could not be written: \"")) << text.toStdString();
        // Nothing was stored, so there is no change for which a restart would be due.
        EXPECT_FALSE(m.isRestartRequired());
    }
    // Cleared while the rig still exists, so that its teardown finds the settings path free again.
    fs::remove_all(blocker);
}

} // namespace

#include "dialog_tests.moc"
