// The first page of a wallet: its balances, the five newest transactions,
// the node's warnings, the out-of-sync buttons and the privacy mode, in
// which amounts are masked and the recent transactions hidden. The wallet
// view owns it. GUI thread only.
#ifndef VELTRIX_QT_OVERVIEWPAGE_H
#define VELTRIX_QT_OVERVIEWPAGE_H

#include <interfaces/wallet.h>
#include <qt/veltrixunits.h>

#include <QAbstractItemDelegate>
#include <QListView>
#include <QMap>
#include <QWidget>

#include <memory>

class ClientModel;
class PlatformStyle;
class QFrame;
class QLabel;
class QModelIndex;
class QPushButton;
class TransactionFilterProxy;
class WalletModel;

// The list of recent transactions ("listTransactions"): as wide as its
// widest row.
class TransactionOverviewWidget : public QListView
{
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
};

// Paints one recent row: the type icon, the date and amount on the upper
// line, the label or address on the lower.
class TxViewDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    explicit TxViewDelegate(const PlatformStyle* platform_style, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    VeltrixUnit unit{VeltrixUnit::VTR};

Q_SIGNALS:
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* platform_style;
    // Written while painting, which Qt declares const.
    mutable QMap<int, int> minimum_widths;
};

class OverviewPage : public QWidget
{
    Q_OBJECT

public:
    explicit OverviewPage(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~OverviewPage() override;

    // Either may be null; a null client model only detaches it.
    void setClientModel(ClientModel* client_model);
    void setWalletModel(WalletModel* wallet_model);
    void showOutOfSyncWarning(bool show);

    // The number of recent rows shown.
    static constexpr int NUM_ITEMS{5};

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    // Without a client model the page is masked and no option is written.
    void setPrivacy(bool privacy);
    void LimitTransactionRows();
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateAlerts(const QString& warnings);
    void setMonospacedFont(const QFont& font);

Q_SIGNALS:
    // An index of the transaction table model, not of the page's proxy.
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

protected:
    void changeEvent(QEvent* e) override;

private:
    struct Form;
    std::unique_ptr<Form> ui;
    ClientModel* clientModel{nullptr};
    WalletModel* walletModel{nullptr};
    bool m_privacy{false};
    const PlatformStyle* m_platform_style;
    TxViewDelegate* txdelegate;
    std::unique_ptr<TransactionFilterProxy> filter;
};

#endif // VELTRIX_QT_OVERVIEWPAGE_H
