// The user's options as the 27 rows of a list model. GUI-only options live
// in the platform settings store (QSettings), node-backed ones in the node's
// settings.json through interfaces::Node, and start at login in the desktop's
// autostart folder. A proxy or pruning switched off keeps its value in a
// "-prev" backup setting. GUI thread only.
#ifndef VELTRIX_QT_OPTIONSMODEL_H
#define VELTRIX_QT_OPTIONSMODEL_H

#include <qt/veltrixunits.h>

#include <json/univalue.h>

#include <QAbstractListModel>
#include <QFont>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <string>
#include <variant>

struct bilingual_str;
class QSettings;
namespace interfaces {
class Node;
} // namespace interfaces

// The parsed form of a proxy setting; an IPv6 host keeps its brackets.
struct ProxyAddressParts {
    bool is_set{false};
    QString ip;
    QString port;
};

class OptionsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit OptionsModel(interfaces::Node& node, QObject* parent = nullptr);

    // The number is the list-model row.
    enum Option {
        StartOnSystemStartup,
        ShowTrayIcon,
        MinimizeToTray,
        UseNatpmp,
        MinimizeOnClose,
        UseProxy,
        ProxyHost,
        ProxyPort,
        UseSeparateProxyTor,
        ProxyHostTor,
        ProxyPortTor,
        DisplayUnit,
        ThirdPartyTxUrls,
        Language,
        FontForMoney,
        CoinControlFeatures,
        SubFeeFromAmount,
        ThreadsScriptVerif,
        Prune,
        PruneSize,
        DatabaseCache,
        ExternalSignerPath,
        SpendZeroConfChange,
        Listen,
        Server,
        EnablePsbtControls,
        MaskValues,
    };
    static constexpr int OptionCount{27};

    enum class FontChoiceAbstract {
        Embedded,
        BestSystem,
    };
    using FontChoice = std::variant<FontChoiceAbstract, QFont>;
    static inline const FontChoice UseBestSystemFont{FontChoiceAbstract::BestSystem};

    // False with error set when a node-backed option cannot be read.
    bool Init(bilingual_str& error);
    void Reset();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant getOption(Option option, const std::string& suffix = "") const;
    // False when the change could not be stored (settings.json not written,
    // autostart file not changed); then no restart is asked for.
    bool setOption(Option option, const QVariant& value, const std::string& suffix = "");
    void setDisplayUnit(const QVariant& new_unit);

    bool getShowTrayIcon() const { return m_show_tray_icon; }
    bool getMinimizeToTray() const { return fMinimizeToTray; }
    bool getMinimizeOnClose() const { return fMinimizeOnClose; }
    VeltrixUnit getDisplayUnit() const { return m_display_veltrix_unit; }
    QString getThirdPartyTxUrls() const { return strThirdPartyTxUrls; }
    QFont getFontForMoney() const;
    bool getCoinControlFeatures() const { return fCoinControlFeatures; }
    bool getSubFeeFromAmount() const { return m_sub_fee_from_amount; }
    bool getEnablePsbtControls() const { return m_enable_psbt_controls; }
    static QFont fontForChoice(const FontChoice& fc);

    // The prune target (GB, 0 or less: none) that the first-run dialog
    // chose, forced for this run; shows a box and returns false when it
    // could not be stored.
    bool forcePruneTargetGB(int64_t prune_target_gb);

    bool isRestartRequired() const;
    void setRestartRequired(bool fRequired);
    QString overriddenByCommandLine() const { return strOverriddenByCommandLine; }
    bool hasSigner() const;

    interfaces::Node& node() const { return m_node; }
    // setData calls that could not store their value, since the start.
    int writeFailures() const { return m_write_failures; }

    // The box of a failed settings.json write, naming the file.
    static QString settingsWriteFailedText();
    static void showSettingsWriteFailed(QWidget* parent);

Q_SIGNALS:
    void displayUnitChanged(VeltrixUnit unit);
    void coinControlFeaturesChanged(bool);
    void showTrayIconChanged(bool);
    void fontForMoneyChanged(const QFont&);

private:
    interfaces::Node& m_node;
    bool m_show_tray_icon{false};
    bool fMinimizeToTray{false};
    bool fMinimizeOnClose{false};
    VeltrixUnit m_display_veltrix_unit{VeltrixUnit::VTR};
    QString strThirdPartyTxUrls;
    FontChoice m_font_money{FontChoiceAbstract::Embedded};
    bool fCoinControlFeatures{false};
    bool m_sub_fee_from_amount{false};
    bool m_enable_psbt_controls{false};
    bool m_mask_values{false};
    QString strOverriddenByCommandLine;
    int m_write_failures{0};

    void addOverriddenOption(const std::string& option);
    // False when a moved value could not be written (the key then stays).
    bool migrateSettings();
    bool migrateOne(QSettings& settings, Option option, const QString& key, bool& ok);
    bool changed(Option option, const std::string& suffix, const QVariant& value) const;
    UniValue nodeSetting(Option option, const std::string& suffix) const;
};

// Helpers of the model, public for its tests and fuzz target.
std::string nodeSettingName(OptionsModel::Option option);
bool writeNodeSetting(interfaces::Node& node, OptionsModel::Option option, const std::string& suffix,
                      const UniValue& value);
int64_t pruneGBToMiB(int64_t gb);
int64_t pruneMiBToGB(int64_t mib);
UniValue pruneSettingValue(bool prune_enabled, int prune_size_gb);
QString proxySettingText(bool enabled, const QString& host, const QString& port);
ProxyAddressParts parseProxySetting(const QString& proxy);
QString defaultProxyAddress();
QString fontChoiceToText(const OptionsModel::FontChoice& fc);
OptionsModel::FontChoice fontChoiceFromText(const QString& s);

Q_DECLARE_METATYPE(OptionsModel::FontChoiceAbstract)
Q_DECLARE_METATYPE(OptionsModel::FontChoice)

#endif // VELTRIX_QT_OPTIONSMODEL_H
