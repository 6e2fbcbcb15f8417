/*
 * Serves the GUI's options as a list model whose row number is the Option value, and moves them
 * between callers and their stores. data() and setData() lead to getOption() and setOption(),
 * which pick the store: display choices sit in QSettings, many with a copy in a member, while node
 * options are read from and written to the node's settings through m_node. Proxy and prune values
 * that are switched off are kept under the same node name plus "-prev", so that switching on again
 * restores them. Init() has to run first: it moves old QSettings entries to the node, fills the
 * members and checks that stored node values can be read. Changes the running program can't take
 * up set a stored restart flag, which Init() clears.
 */
#include <qt/optionsmodel.h>

#include <qt/guiconstants.h>
#include <qt/guiutil.h>

#include <clientversion.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <logging.h>
#include <node/caches.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <QMessageBox>
#include <QSettings>
#include <QStringList>

#include <cassert>
#include <stdexcept>

namespace {

// Has to stay above the 310000 limit in migrateSettings(); otherwise the version block there would
// run at each start.
constexpr int SETTINGS_VERSION{310001};
// Host and port stand in when a stored proxy text is missing or can't be split, so the address
// fields have something to show while the proxy is off.
constexpr const char* DEFAULT_PROXY_HOST{"127.0.0.1"};
constexpr uint16_t DEFAULT_PROXY_PORT{9050};
// Size shown while pruning is off and no earlier size was kept.
constexpr int DEFAULT_PRUNE_TARGET_GB{2};

// "strDataDir" and "fReset" are shared by every network, so they live in the
// store whose name does not depend on the network.
QSettings SharedStore() { return QSettings{QAPP_ORG_NAME, QAPP_APP_NAME_DEFAULT}; }

bool PruneEnabled(const UniValue& prune_setting)
{
    // 1 is manual pruning, which counts as off here.
    return SettingToInt(prune_setting, 0) > 1;
}

// Rounds up to whole GB. Off (0) and manual pruning (1) carry no size, so both give the default of
// 2; a stored 4768 MiB gives 5.
int PruneSizeGB(const UniValue& prune_setting)
{
    const int64_t value{SettingToInt(prune_setting, 0)};
    return value > 1 ? static_cast<int>(pruneMiBToGB(value)) : DEFAULT_PRUNE_TARGET_GB;
}

} // namespace

// Several rows share one node setting: host, port and switch of a proxy are all parts of "proxy"
// or "onion", and the prune switch and size are both "prune". Writing one of them therefore means
// composing the whole value from the others.
std::string nodeSettingName(OptionsModel::Option option)
{
    switch (option) {
    case OptionsModel::DatabaseCache: return "dbcache";
    case OptionsModel::ThreadsScriptVerif: return "par";
    case OptionsModel::SpendZeroConfChange: return "spendzeroconfchange";
    case OptionsModel::ExternalSignerPath: return "signer";
    case OptionsModel::UseNatpmp: return "natpmp";
    case OptionsModel::Listen: return "listen";
    case OptionsModel::Server: return "server";
    case OptionsModel::PruneSize:
    case OptionsModel::Prune: return "prune";
    case OptionsModel::ProxyHost:
    case OptionsModel::ProxyPort:
    case OptionsModel::UseProxy: return "proxy";
    case OptionsModel::ProxyHostTor:
    case OptionsModel::ProxyPortTor:
    case OptionsModel::UseSeparateProxyTor: return "onion";
    case OptionsModel::Language: return "lang";
    default: break;
    }
    // Reached for options that live in QSettings or the system, such as MinimizeToTray; asking for
    // their node name is a programming error.
    throw std::logic_error(tinyformat::format("GUI option %i has no corresponding node setting.", option));
}

// Stores the value under the node name plus suffix, so UseProxy with "-prev" goes to "proxy-prev".
// The result tells whether the node accepted the write; callers must pass it on, since it decides
// about the restart flag and about removing old entries.
bool writeNodeSetting(interfaces::Node& node, OptionsModel::Option option, const std::string& suffix,
                      const UniValue& value)
{
    // Numbers are stored as text, the form the configuration file gives too.
    if (value.is_num() && (option == OptionsModel::DatabaseCache || option == OptionsModel::ThreadsScriptVerif ||
                          option == OptionsModel::Prune || option == OptionsModel::PruneSize)) {
        return node.updateRwSetting(nodeSettingName(option) + suffix, UniValue{std::string{value.get_val_str()}});
    }
    return node.updateRwSetting(nodeSettingName(option) + suffix, value);
}

// Rounds down, while pruneMiBToGB() rounds up, so that a size chosen in GB survives the trip: 2 GB
// is 1907.3 MiB, stored as 1907, and 1907 MiB is 1.9996 GB, read back as 2. Rounding both the same
// way would make the shown size drift.
int64_t pruneGBToMiB(int64_t gb) { return static_cast<int64_t>(uint64_t(gb) * 1000000000 / 1048576); }

int64_t pruneMiBToGB(int64_t mib) { return static_cast<int64_t>((uint64_t(mib) * 1048576 + 999999999) / 1000000000); }

// Off is the number 0, whatever the size says. The size is checked just for the enabled case,
// where a value below 1 GB stops the program, so callers clamp it or take it from a row that can't
// fall below 1.
UniValue pruneSettingValue(bool prune_enabled, int prune_size_gb)
{
    assert(!prune_enabled || prune_size_gb >= 1);
    return UniValue{prune_enabled ? pruneGBToMiB(prune_size_gb) : int64_t{0}};
}

QString proxySettingText(bool enabled, const QString& host, const QString& port)
{
    return enabled ? host + ":" + port : QString{};
}

// Splits "host:port" into its parts. When that fails the default address is returned with is_set
// false, so callers can tell a real setting from a filler.
ProxyAddressParts parseProxySetting(const QString& proxy)
{
    static const ProxyAddressParts default_val{false, DEFAULT_PROXY_HOST, QString::number(DEFAULT_PROXY_PORT)};
    if (proxy.isEmpty()) return default_val;
    // Starts at 0 so that a text without a port fails the test below and counts as not set.
    uint16_t port{0};
    std::string host;
    if (SplitHostPort(proxy.toStdString(), port, host) && port != 0) {
        QString ip{QString::fromStdString(host)};
        // An IPv6 host comes out of the split without its brackets. They are put back so that
        // joining host and port again gives a text that can be split: "[::1]:9050" yields "[::1]"
        // and "9050".
        if (ip.contains(':')) ip = "[" + ip + "]";
        return {true, ip, QString::number(port)};
    }
    return default_val;
}

QString defaultProxyAddress() { return QString{"%1:%2"}.arg(DEFAULT_PROXY_HOST).arg(DEFAULT_PROXY_PORT); }

// Writes the form fontChoiceFromText() reads; the words and the "custom," prefix must stay the
// same in both, or saved choices are lost.
QString fontChoiceToText(const OptionsModel::FontChoice& fc)
{
    if (const auto* abstract{std::get_if<OptionsModel::FontChoiceAbstract>(&fc)}) {
        return *abstract == OptionsModel::FontChoiceAbstract::BestSystem ? "best_system" : "embedded";
    }
    return "custom," + std::get<QFont>(fc).toString();
}

OptionsModel::FontChoice fontChoiceFromText(const QString& s)
{
    if (s == "best_system") return OptionsModel::FontChoiceAbstract::BestSystem;
    if (s == "embedded") return OptionsModel::FontChoiceAbstract::Embedded;
    if (s.startsWith("custom,")) {
        QFont f;
        // Skips the 7 characters of "custom,". The rest is cut off as a whole rather than split at
        // commas, because the text of a QFont contains commas itself.
        f.fromString(s.mid(7));
        return f;
    }
    // Text of no known form falls back to the embedded font.
    return OptionsModel::FontChoiceAbstract::Embedded;
}

OptionsModel::OptionsModel(interfaces::Node& node, QObject* parent) : QAbstractListModel(parent), m_node{node}
{
    // The store reads a saved unit back only when its type is known by name.
    qRegisterMetaType<VeltrixUnit>();
    qRegisterMetaType<FontChoice>();
}

QString OptionsModel::settingsWriteFailedText()
{
    fs::path path;
    g_args.GetSettingsPath(&path);
    return QString{"%1: \"%2\""}.arg(tr("Settings file could not be written"), GUIUtil::PathToQString(path));
}

// Logs the message as well as showing it, so that a failure leaves a trace after the box is
// closed. A null parent gives a box without an owner, as used during start.
void OptionsModel::showSettingsWriteFailed(QWidget* parent)
{
    const QString text{settingsWriteFailedText()};
    LogWarning("%s\n", text.toStdString());
    QMessageBox::critical(parent, CLIENT_NAME.c_str(), text);
}

// Expects the name with its dash and appends to one growing text with a space after each entry,
// for example "-dbcache=450 -par=4 ".
void OptionsModel::addOverriddenOption(const std::string& option)
{
    strOverriddenByCommandLine +=
        QString::fromStdString(option) + "=" + QString::fromStdString(g_args.GetArg(option, "")) + " ";
}

// Returns false with both error texts filled when a node setting can't be read; members set up to
// that point keep their new values. The order matters: settings are moved first, so that the reads
// further down see the moved values.
bool OptionsModel::Init(bilingual_str& error)
{
    // The value is thrown away; the read is done for the exception it raises on a stored value of
    // the wrong kind, which is turned into a message naming the setting.
    const auto readable = [&](Option option) {
        const std::string setting{nodeSettingName(option)};
        try {
            getOption(option);
        } catch (const std::exception& e) {
            error.original = tinyformat::format("Could not read setting \"%s\", %s.", setting, e.what());
            error.translated = tr("Could not read setting \"%1\", %2.")
                                   .arg(QString::fromStdString(setting), QString::fromStdString(e.what()))
                                   .toStdString();
            return false;
        }
        return true;
    };
    // The move reads the node's switches through the argument manager, which
    // throws on a stored value of the wrong kind: name it first.
    for (const Option option : {SpendZeroConfChange, UseNatpmp, Listen, Server}) {
        if (!readable(option)) return false;
    }
    // A failed move is kept for the next start; say so once.
    if (!migrateSettings()) showSettingsWriteFailed(nullptr);

    QSettings settings;
    // Comes after the move, because migrateSettings() writes through setOption(), which raises
    // this flag. Cleared earlier, a start that moved old values would look as if it still needed a
    // restart.
    setRestartRequired(false);

    // The store holds the opposite of the member: "hide" there, "show" here.
    if (!settings.contains("fHideTrayIcon")) settings.setValue("fHideTrayIcon", false);
    m_show_tray_icon = !settings.value("fHideTrayIcon").toBool();
    Q_EMIT showTrayIconChanged(m_show_tray_icon);

    if (!settings.contains("fMinimizeToTray")) settings.setValue("fMinimizeToTray", false);
    // Without a tray icon there is nothing to minimize to, so the member is off. The stored choice
    // is left as it is and counts again at a start with the icon shown.
    fMinimizeToTray = settings.value("fMinimizeToTray").toBool() && m_show_tray_icon;

    if (!settings.contains("fMinimizeOnClose")) settings.setValue("fMinimizeOnClose", false);
    fMinimizeOnClose = settings.value("fMinimizeOnClose").toBool();

    if (!settings.contains("DisplayVeltrixUnit")) {
        settings.setValue("DisplayVeltrixUnit", QVariant::fromValue(VeltrixUnit::VTR));
    }
    const QVariant unit{settings.value("DisplayVeltrixUnit")};
    // The type is checked before the number, since an entry of another type would convert to a
    // default unit and pass for a real choice. -1 marks it as out of range, and the branch below
    // then repairs the stored entry too.
    const bool is_unit{unit.metaType() == QMetaType::fromType<VeltrixUnit>()};
    const int unit_id{is_unit ? static_cast<int>(unit.value<VeltrixUnit>()) : -1};
    if (unit_id >= 0 && unit_id <= static_cast<int>(VeltrixUnit::TOV)) {
        m_display_veltrix_unit = unit.value<VeltrixUnit>();
    } else {
        m_display_veltrix_unit = VeltrixUnit::VTR;
        settings.setValue("DisplayVeltrixUnit", QVariant::fromValue(m_display_veltrix_unit));
    }

    if (!settings.contains("strThirdPartyTxUrls")) settings.setValue("strThirdPartyTxUrls", "");
    strThirdPartyTxUrls = settings.value("strThirdPartyTxUrls", "").toString();

    if (!settings.contains("fCoinControlFeatures")) settings.setValue("fCoinControlFeatures", false);
    fCoinControlFeatures = settings.value("fCoinControlFeatures", false).toBool();

    if (!settings.contains("enable_psbt_controls")) settings.setValue("enable_psbt_controls", false);
    m_enable_psbt_controls = settings.value("enable_psbt_controls", false).toBool();

    // Read each node-backed option once, so that a stored value of the wrong
    // kind stops the start here with its name rather than later.
    for (const Option option :
         {DatabaseCache, ThreadsScriptVerif, SpendZeroConfChange, ExternalSignerPath, UseNatpmp, Listen, Server,
          Prune, UseProxy, UseSeparateProxyTor, Language}) {
        // Switch rows stand for their whole group here, so "proxy", "onion" and "prune" are listed
        // once in the override text rather than once per row.
        const std::string setting{nodeSettingName(option)};
        if (m_node.isSettingOverriddenByCommandLine(setting)) addOverriddenOption("-" + setting);
        if (!readable(option)) return false;
    }
    // The rows that fall back to a kept "-prev" value read that one too.
    for (const Option option : {ProxyHost, ProxyPort, ProxyHostTor, ProxyPortTor, PruneSize}) {
        if (!readable(option)) return false;
    }

    {
        QSettings shared{SharedStore()};
        if (!shared.contains("strDataDir")) shared.setValue("strDataDir", GUIUtil::getDefaultDataDirectory());
    }

    if (!settings.contains("SubFeeFromAmount")) settings.setValue("SubFeeFromAmount", false);
    m_sub_fee_from_amount = settings.value("SubFeeFromAmount", false).toBool();

    // The newer key wins. The older yes/no key is read as long as no font has been chosen since;
    // with neither key the member keeps its initial value.
    if (settings.contains("FontForMoney")) {
        m_font_money = fontChoiceFromText(settings.value("FontForMoney").toString());
    } else if (settings.contains("UseEmbeddedMonospacedFont")) {
        m_font_money = settings.value("UseEmbeddedMonospacedFont").toBool() ? FontChoiceAbstract::Embedded
                                                                            : FontChoiceAbstract::BestSystem;
    }
    Q_EMIT fontForMoneyChanged(getFontForMoney());

    m_mask_values = settings.value("mask_values", false).toBool();
    return true;
}

// Clears the stores but not the members of this object, which still hold the old values
// afterwards.
void OptionsModel::Reset()
{
    m_node.resetSettings();

    QSettings settings;
    const fs::path backup{g_args.GetDataDirNet() / "guisettings.ini.bak"};
    LogInfo("Backing up GUI settings to %s\n", fs::PathToUtf8(backup));
    {
        QSettings copy{GUIUtil::PathToQString(backup), QSettings::IniFormat};
        // An earlier backup in the same file would otherwise leave behind keys that the current
        // settings no longer have.
        copy.clear();
        for (const QString& key : settings.allKeys()) copy.setValue(key, settings.value(key));
        copy.sync();
    }

    QSettings shared{SharedStore()};
    // Read before the clear: where both objects name the same store, clearing would take the data
    // directory with it. It is written back together with the fReset mark.
    const QString data_dir{shared.value("strDataDir", GUIUtil::getDefaultDataDirectory()).toString()};
    settings.clear();
    settings.sync();
    shared.setValue("strDataDir", data_dir);
    shared.setValue("fReset", true);
    shared.sync();

    // Autostart is handled by GUIUtil and not by a key cleared above, so it has to be switched off
    // by itself.
    if (GUIUtil::GetStartOnSystemStartup()) GUIUtil::SetStartOnSystemStartup(false);
}

int OptionsModel::rowCount(const QModelIndex&) const { return OptionCount; }

QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    // A row outside the table names no option (and no value of the enum).
    if (role != Qt::EditRole || index.row() < 0 || index.row() >= OptionCount) return {};
    return getOption(static_cast<Option>(index.row()));
}

// A row outside the table counts as a failed write, like a store that refuses. dataChanged is sent
// after a failure too, so that views read back the value now in force instead of keeping the one
// typed.
bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool successful{true};
    if (role == Qt::EditRole) {
        successful = index.row() >= 0 && index.row() < OptionCount && setOption(static_cast<Option>(index.row()), value);
    }
    if (!successful) ++m_write_failures;
    Q_EMIT dataChanged(index, index);
    return successful;
}

// The raw stored value; null means nothing is stored, which migrateOne() relies on to see whether
// an old entry may be moved.
UniValue OptionsModel::nodeSetting(Option option, const std::string& suffix) const
{
    return m_node.getPersistentSetting(nodeSettingName(option) + suffix);
}

// Compares with what getOption() reports, defaults included. Saving UseNatpmp as true with nothing
// stored therefore writes nothing, and the node's default stays in charge. An invalid variant
// counts as no change.
bool OptionsModel::changed(Option option, const std::string& suffix, const QVariant& value) const
{
    return value.isValid() && value != getOption(option, suffix);
}

// An empty suffix asks for the current value, "-prev" for the one kept while the feature is off.
// Node values are read anew on each call, and one of the wrong kind throws.
QVariant OptionsModel::getOption(Option option, const std::string& suffix) const
{
    auto setting = [&] { return nodeSetting(option, suffix); };
    switch (option) {
    case StartOnSystemStartup: return GUIUtil::GetStartOnSystemStartup();
    case ShowTrayIcon: return m_show_tray_icon;
    case MinimizeToTray: return fMinimizeToTray;
    case UseNatpmp: return SettingToBool(setting(), true);
    case MinimizeOnClose: return fMinimizeOnClose;
    case UseProxy:
    case UseSeparateProxyTor: return parseProxySetting(QString::fromStdString(SettingToString(setting(), ""))).is_set;
    case ProxyHost:
    case ProxyPort:
    case ProxyHostTor:
    case ProxyPortTor: {
        const bool host{option == ProxyHost || option == ProxyHostTor};
        ProxyAddressParts parts{parseProxySetting(QString::fromStdString(SettingToString(setting(), "")))};
        if (!parts.is_set) {
            // While the proxy is off its address comes from the kept copy. The second call has a
            // suffix, so it ends there, with the default address if nothing was kept.
            if (suffix.empty()) return getOption(option, "-prev");
            parts = parseProxySetting(defaultProxyAddress());
        }
        return host ? parts.ip : parts.port;
    }
    case DisplayUnit: return QVariant::fromValue(m_display_veltrix_unit);
    case ThirdPartyTxUrls: return strThirdPartyTxUrls;
    case Language:
    case ExternalSignerPath: return QString::fromStdString(SettingToString(setting(), ""));
    case FontForMoney: return QVariant::fromValue(m_font_money);
    case CoinControlFeatures: return fCoinControlFeatures;
    case SubFeeFromAmount: return m_sub_fee_from_amount;
    case ThreadsScriptVerif: return qlonglong(SettingToInt(setting(), 0));
    case Prune: return PruneEnabled(setting());
    case PruneSize: {
        const UniValue prune{setting()};
        // With pruning off the size comes from "prune-prev". The suffix test ends the recursion:
        // the second call answers even when nothing is kept, with the default of 2.
        if (PruneEnabled(prune) || !suffix.empty()) return PruneSizeGB(prune);
        return getOption(option, "-prev");
    }
    // The default is in bytes, the setting in MiB; shifting by 20 converts.
    case DatabaseCache: return qlonglong(SettingToInt(setting(), int64_t(node::GetDefaultDbCacheBytes() >> 20)));
    case SpendZeroConfChange: return SettingToBool(setting(), true);
    case Listen: return SettingToBool(setting(), true);
    case Server: return SettingToBool(setting(), false);
    case EnablePsbtControls: return QSettings{}.value("enable_psbt_controls", false).toBool();
    case MaskValues: return m_mask_values;
    }
    return {};
}

// The two named choices are fixed-pitch fonts made bold here; a custom font is used just as the
// user picked it.
QFont OptionsModel::fontForChoice(const FontChoice& fc)
{
    if (std::holds_alternative<FontChoiceAbstract>(fc)) {
        QFont f{GUIUtil::fixedPitchFont(fc != UseBestSystemFont)};
        f.setWeight(QFont::Bold);
        return f;
    }
    return std::get<QFont>(fc);
}

QFont OptionsModel::getFontForMoney() const { return fontForChoice(m_font_money); }

// Stores one option and returns false if a node write failed. Proxy and prune cases call it again
// with "-prev" to update the kept copy; such calls skip the copying and the restart request, which
// belong to the current value.
bool OptionsModel::setOption(Option option, const QVariant& value, const std::string& suffix)
{
    QSettings settings;
    bool ok{true};
    // The write stands before "&& ok" so that it still runs after an earlier step has failed; the
    // other way round it would be skipped.
    auto write = [&](const UniValue& v) { ok = writeNodeSetting(m_node, option, suffix, v) && ok; };
    // A change that needs a restart asks for one only when it was stored.
    auto restart = [&] {
        if (ok) setRestartRequired(true);
    };

    switch (option) {
    case StartOnSystemStartup: return GUIUtil::SetStartOnSystemStartup(value.toBool());
    case ShowTrayIcon:
        m_show_tray_icon = value.toBool();
        settings.setValue("fHideTrayIcon", !m_show_tray_icon);
        Q_EMIT showTrayIconChanged(m_show_tray_icon);
        break;
    case MinimizeToTray:
        fMinimizeToTray = value.toBool();
        settings.setValue("fMinimizeToTray", fMinimizeToTray);
        break;
    case UseNatpmp:
        if (changed(option, suffix, value)) {
            write(value.toBool());
            // Applied to the running node at once, which is why this case asks for no restart.
            m_node.mapPort(value.toBool());
        }
        break;
    case MinimizeOnClose:
        fMinimizeOnClose = value.toBool();
        settings.setValue("fMinimizeOnClose", fMinimizeOnClose);
        break;
    case UseProxy:
    case UseSeparateProxyTor:
        if (changed(option, suffix, value)) {
            const bool on{value.toBool()};
            // Keep the address for when the proxy is switched on again.
            if (suffix.empty() && !on) ok = setOption(option, true, "-prev");
            // Relies on the enum order: host and port must follow their switch directly.
            const auto host{static_cast<Option>(option + 1)}, port{static_cast<Option>(option + 2)};
            write(proxySettingText(on, getOption(host).toString(), getOption(port).toString()).toStdString());
            if (suffix.empty() && on) ok = writeNodeSetting(m_node, option, "-prev", {}) && ok;
            if (suffix.empty()) restart();
        }
        break;
    case ProxyHost:
    case ProxyPort:
    case ProxyHostTor:
    case ProxyPortTor:
        if (changed(option, suffix, value)) {
            // Also tied to the enum order, with the Tor rows placed after ProxyPort.
            const auto onoff{option <= ProxyPort ? UseProxy : UseSeparateProxyTor};
            const bool is_host{option == ProxyHost || option == ProxyHostTor};
            // With the proxy off a new address goes to the kept copy. Writing it to the current
            // setting would switch the proxy on, since any valid address there means on.
            if (suffix.empty() && !getOption(onoff).toBool()) {
                ok = setOption(option, value, "-prev");
            } else {
                const QString host{is_host ? value.toString() : getOption(static_cast<Option>(option - 1)).toString()};
                const QString port{is_host ? getOption(static_cast<Option>(option + 1)).toString() : value.toString()};
                write(proxySettingText(true, host, port).toStdString());
                if (suffix.empty()) restart();
            }
        }
        break;
    case DisplayUnit: setDisplayUnit(value); break;
    case ThirdPartyTxUrls:
        if (strThirdPartyTxUrls != value.toString()) {
            strThirdPartyTxUrls = value.toString();
            settings.setValue("strThirdPartyTxUrls", strThirdPartyTxUrls);
            setRestartRequired(true);
        }
        break;
    case Language:
    case ExternalSignerPath:
        if (changed(option, suffix, value)) {
            write(value.toString().toStdString());
            restart();
        }
        break;
    case FontForMoney: {
        const auto new_font{value.value<FontChoice>()};
        // An unchanged font is neither stored nor announced, so the older font key stays in use
        // until a real change.
        if (m_font_money == new_font) break;
        settings.setValue("FontForMoney", fontChoiceToText(new_font));
        m_font_money = new_font;
        Q_EMIT fontForMoneyChanged(getFontForMoney());
        break;
    }
    case CoinControlFeatures:
        fCoinControlFeatures = value.toBool();
        settings.setValue("fCoinControlFeatures", fCoinControlFeatures);
        Q_EMIT coinControlFeaturesChanged(fCoinControlFeatures);
        break;
    case SubFeeFromAmount:
        m_sub_fee_from_amount = value.toBool();
        settings.setValue("SubFeeFromAmount", m_sub_fee_from_amount);
        break;
    case ThreadsScriptVerif:
    case DatabaseCache:
        if (changed(option, suffix, value)) {
            write(value.toLongLong());
            restart();
        }
        break;
    case Prune:
        // Same order as for the proxy: keep the size in "prune-prev" while pruning is still on,
        // then write 0. Manual pruning (1) already reads as off, so saving the switch as off
        // leaves that 1 untouched.
        if (changed(option, suffix, value)) {
            const bool on{value.toBool()};
            if (suffix.empty() && !on) ok = setOption(option, true, "-prev");
            write(pruneSettingValue(on, getOption(PruneSize).toInt()));
            if (suffix.empty() && on) ok = writeNodeSetting(m_node, option, "-prev", {}) && ok;
            if (suffix.empty()) restart();
        }
        break;
    case PruneSize:
        if (changed(option, suffix, value)) {
            // A size above 0 in the current setting would turn pruning on, so while it is off the
            // new size goes to the kept copy and needs no restart.
            if (suffix.empty() && !getOption(Prune).toBool()) {
                ok = setOption(option, value, "-prev");
            } else {
                // The lower bound of 1 keeps a zero or negative size from tripping the assert in
                // pruneSettingValue().
                write(pruneSettingValue(true, std::max(1, value.toInt())));
                if (suffix.empty()) restart();
            }
        }
        break;
    case SpendZeroConfChange:
    case Listen:
    case Server:
        if (changed(option, suffix, value)) {
            write(value.toBool());
            restart();
        }
        break;
    case EnablePsbtControls:
        m_enable_psbt_controls = value.toBool();
        settings.setValue("enable_psbt_controls", m_enable_psbt_controls);
        break;
    case MaskValues:
        m_mask_values = value.toBool();
        settings.setValue("mask_values", m_mask_values);
        break;
    }
    return ok;
}

void OptionsModel::setDisplayUnit(const QVariant& new_unit)
{
    if (new_unit.isNull() || new_unit.value<VeltrixUnit>() == m_display_veltrix_unit) return;
    m_display_veltrix_unit = new_unit.value<VeltrixUnit>();
    QSettings settings;
    settings.setValue("DisplayVeltrixUnit", QVariant::fromValue(m_display_veltrix_unit));
    Q_EMIT displayUnitChanged(m_display_veltrix_unit);
}

// Sets the prune target for this run and stores it, where 0 or less means off. The writes bypass
// setOption(), so no restart is requested. Returns false, after telling the user, if a write
// failed.
bool OptionsModel::forcePruneTargetGB(int64_t prune_target_gb)
{
    // Fetched before the new value is forced, as the steps below compare against what was stored
    // before.
    const UniValue cur_value{m_node.getPersistentSetting("prune")};
    // The bounds make the cast to int fit; for a target of 0 the size becomes 1 and is then
    // ignored.
    const UniValue new_value{pruneSettingValue(prune_target_gb > 0, static_cast<int>(std::max<int64_t>(
                                                                         1, std::min<int64_t>(prune_target_gb, 1 << 30))))};
    m_node.forceSetting("prune", new_value);

    bool ok{true};
    const bool cur_on{PruneEnabled(cur_value)}, new_on{PruneEnabled(new_value)};
    // Both off counts as equal; both on compares the sizes in GB.
    if (cur_on != new_on || (cur_on && PruneSizeGB(cur_value) != PruneSizeGB(new_value))) {
        ok = writeNodeSetting(m_node, Prune, "", new_value);
    }
    // Turning pruning off keeps the old value, so 4768 stays available as 5 GB. If pruning stays
    // on, a kept copy has no use and is replaced by null.
    if (cur_on) ok = writeNodeSetting(m_node, Prune, "-prev", new_on ? UniValue{} : cur_value) && ok;
    if (!ok) showSettingsWriteFailed(nullptr);
    return ok;
}

bool OptionsModel::isRestartRequired() const { return QSettings{}.value("fRestartRequired", false).toBool(); }

void OptionsModel::setRestartRequired(bool fRequired) { QSettings{}.setValue("fRestartRequired", fRequired); }

// Asks the argument manager for the value in effect, which can differ from the stored path when
// one is given on the command line.
bool OptionsModel::hasSigner() const { return !g_args.GetArg("-signer", "").empty(); }

// Moves one old QSettings entry to the node's settings. A value the node already has wins, and the
// old entry is then just removed. Success is returned for this entry and also folded into ok,
// which stays false once a move has failed.
bool OptionsModel::migrateOne(QSettings& settings, Option option, const QString& key, bool& ok)
{
    if (!settings.contains(key)) return true;
    // The store gives text back; compare and write in the option's own type.
    QVariant value{settings.value(key)};
    switch (option) {
    case UseNatpmp: case UseProxy: case UseSeparateProxyTor: case Prune: case SpendZeroConfChange: case Listen:
    case Server: value = value.toBool(); break;
    case ThreadsScriptVerif: case DatabaseCache: value = value.toLongLong(); break;
    case PruneSize: value = value.toInt(); break;
    default: value = value.toString(); break;
    }
    bool written{true};
    if (nodeSetting(option, "").is_null()) {
        // The old entry holds "host:port" in one text, while the model has a row for each, so it
        // is split and stored as two options. The port is stored even if the host failed.
        if (option == ProxyHost || option == ProxyHostTor) {
            const ProxyAddressParts parts{parseProxySetting(value.toString())};
            written = setOption(option, parts.ip);
            written = setOption(static_cast<Option>(option + 1), parts.port) && written;
        } else {
            written = setOption(option, value);
        }
    }
    // A value that did not reach settings.json stays for the next start.
    if (written) settings.remove(key);
    ok = ok && written;
    return written;
}

// Returns false if an entry could not be moved; that entry remains in QSettings and is tried again
// at the next start. Entries already moved are gone, so a repeated run skips them.
bool OptionsModel::migrateSettings()
{
    QSettings settings;
    const int version{settings.value("nSettingsVersion", 0).toInt()};
    if (version <= 310000) {
        // Changes a cache size of exactly 100 from before version 130000 to 450, while other sizes
        // are kept. A store without a version counts as 0. This has to precede the move below,
        // which hands the result on to "dbcache".
        if (version < 130000 && settings.contains("nDatabaseCache") &&
            settings.value("nDatabaseCache").toLongLong() == 100) {
            settings.setValue("nDatabaseCache", 450);
        }
        settings.setValue("nSettingsVersion", SETTINGS_VERSION);
    }

    // Such an entry has the placeholder "%2" where its port belongs and could not be split, so the
    // default address replaces it before the move.
    for (const char* key : {"addrProxy", "addrSeparateProxyTor"}) {
        if (settings.contains(key) && settings.value(key).toString().endsWith("%2")) {
            settings.setValue(key, defaultProxyAddress());
        }
    }

    // The order of the list carries the values over. With nPruneSize 5 and bPrune true, the size
    // first goes to "prune-prev" as 4768, and the switch then picks it up from there. With the
    // switch first, "prune" would already be set, and the old size would be dropped as outdated.
    bool ok{true};
    // Addresses and the prune size before the switches that turn them on.
    for (const auto& [key, option] : std::initializer_list<std::pair<const char*, Option>>{
             {"nDatabaseCache", DatabaseCache},
             {"nThreadsScriptVerif", ThreadsScriptVerif},
             {"bSpendZeroConfChange", SpendZeroConfChange},
             {"external_signer_path", ExternalSignerPath},
             {"fUseNatpmp", UseNatpmp},
             {"fListen", Listen},
             {"server", Server},
             {"nPruneSize", PruneSize},
             {"bPrune", Prune},
             {"addrProxy", ProxyHost},
             {"fUseProxy", UseProxy},
             {"addrSeparateProxyTor", ProxyHostTor},
             {"fUseSeparateProxyTor", UseSeparateProxyTor},
             {"language", Language},
         }) {
        migrateOne(settings, option, key, ok);
    }

    // Runs after the moves so that settings derived from others are worked out from the moved
    // values.
    m_node.initParameterInteraction();
    return ok;
}
