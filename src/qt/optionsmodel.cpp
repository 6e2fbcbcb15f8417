#include <qt/optionsmodel.h>

#include <node/caches.h>
#include <util/translation.h>

OptionsModel::OptionsModel(interfaces::Node& node, QObject* parent) : QAbstractListModel(parent), m_node{node} {}

bool OptionsModel::Init(bilingual_str&) { return true; }

void OptionsModel::Reset() {}

int OptionsModel::rowCount(const QModelIndex&) const { return OptionCount; }

QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::EditRole) return {};
    return getOption(static_cast<Option>(index.row()));
}

bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole) return false;
    return setOption(static_cast<Option>(index.row()), value);
}

QVariant OptionsModel::getOption(Option option, const std::string&) const
{
    switch (option) {
    case StartOnSystemStartup: return false;
    case ShowTrayIcon: return m_show_tray_icon;
    case MinimizeToTray: return fMinimizeToTray;
    case UseNatpmp: return true;
    case MinimizeOnClose: return fMinimizeOnClose;
    case UseProxy: return false;
    case ProxyHost: return QString{"127.0.0.1"};
    case ProxyPort: return QString{"9050"};
    case UseSeparateProxyTor: return false;
    case ProxyHostTor: return QString{"127.0.0.1"};
    case ProxyPortTor: return QString{"9050"};
    case DisplayUnit: return QVariant::fromValue(m_display_veltrix_unit);
    case ThirdPartyTxUrls: return strThirdPartyTxUrls;
    case Language: return QString{};
    case FontForMoney: return QVariant::fromValue(m_font_money);
    case CoinControlFeatures: return fCoinControlFeatures;
    case SubFeeFromAmount: return m_sub_fee_from_amount;
    case ThreadsScriptVerif: return qlonglong{0};
    case Prune: return false;
    case PruneSize: return 2;
    case DatabaseCache: return qlonglong(node::GetDefaultDbCacheBytes() / 1048576);
    case ExternalSignerPath: return QString{};
    case SpendZeroConfChange: return true;
    case Listen: return true;
    case Server: return false;
    case EnablePsbtControls: return m_enable_psbt_controls;
    case MaskValues: return m_mask_values;
    }
    return {};
}

bool OptionsModel::setOption(Option option, const QVariant& value, const std::string&)
{
    m_calls.emplace_back(option, value);
    return true;
}

void OptionsModel::setDisplayUnit(const QVariant& new_unit) { m_calls.emplace_back(DisplayUnit, new_unit); }

void OptionsModel::forcePruneTargetGB(int64_t prune_target_gb)
{
    m_calls.emplace_back(PruneSize, qlonglong(prune_target_gb));
}
