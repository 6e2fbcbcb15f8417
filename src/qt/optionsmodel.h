// The user's options as the 27 rows of a list model. For now every getter
// answers the value that applies when nothing is stored, and nothing is
// written anywhere: the GUI settings store, settings.json and the
// start-at-login shortcut are not reached yet. The write operations succeed
// and record their calls, so callers can be checked. GUI thread only.
#ifndef VELTRIX_QT_OPTIONSMODEL_H
#define VELTRIX_QT_OPTIONSMODEL_H

#include <qt/veltrixunits.h>

#include <QAbstractListModel>
#include <QFont>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

struct bilingual_str;
namespace interfaces {
class Node;
} // namespace interfaces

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
        BestSystemFont,
    };
    using FontChoice = std::variant<FontChoiceAbstract, QFont>;
    static inline const FontChoice UseBestSystemFont{FontChoiceAbstract::BestSystemFont};

    bool Init(bilingual_str& error);
    void Reset();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant getOption(Option option, const std::string& suffix = "") const;
    bool setOption(Option option, const QVariant& value, const std::string& suffix = "");
    void setDisplayUnit(const QVariant& new_unit);

    bool getShowTrayIcon() const { return m_show_tray_icon; }
    bool getMinimizeToTray() const { return fMinimizeToTray; }
    bool getMinimizeOnClose() const { return fMinimizeOnClose; }
    VeltrixUnit getDisplayUnit() const { return m_display_veltrix_unit; }
    QString getThirdPartyTxUrls() const { return strThirdPartyTxUrls; }
    FontChoice getFontChoiceForMoney() const { return m_font_money; }
    bool getCoinControlFeatures() const { return fCoinControlFeatures; }
    bool getSubFeeFromAmount() const { return m_sub_fee_from_amount; }
    bool getEnablePSBTControls() const { return m_enable_psbt_controls; }

    // The prune target (GB) that the first-run dialog chose.
    void forcePruneTargetGB(int64_t prune_target_gb);

    interfaces::Node& node() const { return m_node; }

    // What the write operations were asked, in call order: (option, value);
    // setDisplayUnit is recorded under DisplayUnit, forcePruneTargetGB
    // under PruneSize.
    const std::vector<std::pair<int, QVariant>>& recordedCalls() const { return m_calls; }

Q_SIGNALS:
    void displayUnitChanged(VeltrixUnit unit);
    void coinControlFeaturesChanged(bool);
    void showTrayIconChanged(bool);
    void fontForMoneyChanged(const QFont&);

private:
    interfaces::Node& m_node;
    bool m_show_tray_icon{true};
    bool fMinimizeToTray{false};
    bool fMinimizeOnClose{false};
    VeltrixUnit m_display_veltrix_unit{VeltrixUnit::VTR};
    QString strThirdPartyTxUrls;
    FontChoice m_font_money{FontChoiceAbstract::Embedded};
    bool fCoinControlFeatures{false};
    bool m_sub_fee_from_amount{false};
    bool m_enable_psbt_controls{false};
    bool m_mask_values{false};
    std::vector<std::pair<int, QVariant>> m_calls;
};

Q_DECLARE_METATYPE(OptionsModel::FontChoiceAbstract)
Q_DECLARE_METATYPE(OptionsModel::FontChoice)

#endif // VELTRIX_QT_OPTIONSMODEL_H
