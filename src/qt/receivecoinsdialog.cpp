#include <qt/receivecoinsdialog.h>
#include <qt/ui_receivecoinsdialog.h>

#include <interfaces/wallet.h>
#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/veltrixamountfield.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTableView>

#include <array>

namespace {
const QString HEADER_STATE_KEY{"RecentRequestsViewHeaderState"};
constexpr int DATE_COLUMN_WIDTH{130};
constexpr int LABEL_COLUMN_WIDTH{120};
constexpr int AMOUNT_COLUMN_WIDTH{180};
constexpr int MINIMUM_COLUMN_WIDTH{130};

struct AddressTypeItem {
    OutputType type;
    const char* text;
    const char* tooltip;
};
constexpr std::array<AddressTypeItem, 4> ADDRESS_TYPES{{
    {OutputType::LEGACY, QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Base58 (Legacy)"),
     QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Not recommended due to higher fees and less protection against typos.")},
    {OutputType::P2SH_SEGWIT, QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Base58 (P2SH-SegWit)"),
     QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Generates an address compatible with older wallets.")},
    {OutputType::BECH32, QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Bech32 (SegWit)"),
     QT_TRANSLATE_NOOP("ReceiveCoinsDialog",
                       "Generates a native segwit address (BIP-173). Some old wallets don't support it.")},
    {OutputType::BECH32M, QT_TRANSLATE_NOOP("ReceiveCoinsDialog", "Bech32m (Taproot)"),
     QT_TRANSLATE_NOOP("ReceiveCoinsDialog",
                       "Bech32m (BIP-350) is an upgrade to Bech32, wallet support is still limited.")},
}};
} // namespace

ReceiveCoinsDialog::ReceiveCoinsDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::ReceiveCoinsDialog}, platformStyle{_platformStyle}
{
    ui->setupUi(this);

    if (!platformStyle->getImagesOnButtons()) {
        for (QPushButton* button : {ui->clearButton, ui->receiveButton, ui->showRequestButton, ui->removeRequestButton}) {
            button->setIcon(QIcon());
        }
    } else {
        ui->clearButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
        ui->receiveButton->setIcon(platformStyle->SingleColorIcon(":/icons/receiving_addresses"));
        ui->showRequestButton->setIcon(platformStyle->SingleColorIcon(":/icons/eye"));
        ui->removeRequestButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
    }

    contextMenu = new QMenu(this);
    contextMenu->setObjectName("contextMenu");
    contextMenu->addAction(tr("Copy &URI"), this, &ReceiveCoinsDialog::copyURI);
    contextMenu->addAction(tr("&Copy address"), this, &ReceiveCoinsDialog::copyAddress);
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &ReceiveCoinsDialog::copyLabel);
    copyMessageAction = contextMenu->addAction(tr("Copy &message"), this, &ReceiveCoinsDialog::copyMessage);
    copyAmountAction = contextMenu->addAction(tr("Copy &amount"), this, &ReceiveCoinsDialog::copyAmount);
    connect(ui->recentRequestsView, &QWidget::customContextMenuRequested, this, &ReceiveCoinsDialog::showMenu);
    connect(ui->clearButton, &QPushButton::clicked, this, &ReceiveCoinsDialog::clear);

    QTableView* table{ui->recentRequestsView};
    table->verticalHeader()->hide();
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ContiguousSelection);
}

ReceiveCoinsDialog::~ReceiveCoinsDialog()
{
    // A page that never had its list has no columns: saving them would
    // overwrite a good layout with an empty one.
    if (ui->recentRequestsView->model()) {
        QSettings().setValue(HEADER_STATE_KEY, ui->recentRequestsView->horizontalHeader()->saveState());
    }
    delete ui;
}

void ReceiveCoinsDialog::setModel(WalletModel* _model)
{
    model = _model;
    if (!model || !model->getOptionsModel()) return;

    RecentRequestsTableModel* requests{model->getRecentRequestsTableModel()};
    requests->sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveCoinsDialog::updateDisplayUnit);
    updateDisplayUnit();

    QTableView* table{ui->recentRequestsView};
    table->setModel(requests);
    // The header gets its columns only with the list, so its saved layout
    // (or the default widths) can be applied only now.
    restoreHeaderState();
    table->sortByColumn(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ReceiveCoinsDialog::recentRequestsView_selectionChanged);

    const bool taproot{model->wallet().taprootEnabled()};
    const OutputType default_type{model->wallet().getDefaultAddressType()};
    for (const AddressTypeItem& item : ADDRESS_TYPES) {
        if (item.type == OutputType::BECH32M && !taproot) continue;
        const int index{ui->addressType->count()};
        ui->addressType->addItem(tr(item.text), static_cast<int>(item.type));
        ui->addressType->setItemData(index, tr(item.tooltip), Qt::ToolTipRole);
        if (item.type == default_type) ui->addressType->setCurrentIndex(index);
    }

    updateReceiveButton();
    connect(model, &WalletModel::canGetAddressesChanged, this, &ReceiveCoinsDialog::updateReceiveButton,
            Qt::DirectConnection);
}

void ReceiveCoinsDialog::restoreHeaderState()
{
    QHeaderView* header{ui->recentRequestsView->horizontalHeader()};
    if (header->restoreState(QSettings().value(HEADER_STATE_KEY).toByteArray())) return;
    ui->recentRequestsView->setColumnWidth(RecentRequestsTableModel::Date, DATE_COLUMN_WIDTH);
    ui->recentRequestsView->setColumnWidth(RecentRequestsTableModel::Label, LABEL_COLUMN_WIDTH);
    ui->recentRequestsView->setColumnWidth(RecentRequestsTableModel::Amount, AMOUNT_COLUMN_WIDTH);
    header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    header->setStretchLastSection(true);
}

void ReceiveCoinsDialog::updateReceiveButton()
{
    ui->receiveButton->setEnabled(model && model->wallet().canGetAddresses());
}

void ReceiveCoinsDialog::clear()
{
    ui->reqAmount->clear();
    ui->reqLabel->setText("");
    ui->reqMessage->setText("");
    updateDisplayUnit();
}

void ReceiveCoinsDialog::reject() { clear(); }

void ReceiveCoinsDialog::accept() { clear(); }

void ReceiveCoinsDialog::updateDisplayUnit()
{
    if (model && model->getOptionsModel()) ui->reqAmount->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
}

void ReceiveCoinsDialog::showRequest(const SendCoinsRecipient& recipient)
{
    auto* dialog{new ReceiveRequestDialog(this)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(model);
    dialog->setRequest(recipient);
    dialog->show();
}

void ReceiveCoinsDialog::on_receiveButton_clicked()
{
    if (!model || !model->getOptionsModel() || !model->getAddressTableModel() ||
        !model->getRecentRequestsTableModel()) {
        return;
    }
    const QString label{ui->reqLabel->text()};
    const auto address_type{static_cast<OutputType>(ui->addressType->currentData().toInt())};
    AddressTableModel& addresses{*model->getAddressTableModel()};
    const QString address{addresses.addRow(AddressTableModel::Receive, label, "", address_type)};

    switch (addresses.getEditStatus()) {
    case AddressTableModel::OK: {
        SendCoinsRecipient info;
        info.address = address;
        info.label = label;
        info.amount = ui->reqAmount->value();
        info.message = ui->reqMessage->text();
        showRequest(info);
        model->getRecentRequestsTableModel()->storeNewRequest(info);
        break;
    }
    case AddressTableModel::UNLOCK_FAILED:
        QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::KEY_GENERATION_FAILED:
        QMessageBox::critical(this, windowTitle(),
                              tr("Could not generate new %1 address")
                                  .arg(QString::fromStdString(FormatOutputType(address_type))),
                              QMessageBox::Ok, QMessageBox::Ok);
        break;
    // Only sending addresses give the others.
    default:
        break;
    }
    clear();
}

QModelIndex ReceiveCoinsDialog::firstSelectedRow()
{
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return {};
    const QModelIndexList selection{ui->recentRequestsView->selectionModel()->selectedRows()};
    if (selection.empty()) return {};
    return selection.first();
}

void ReceiveCoinsDialog::recentRequestsView_selectionChanged(const QItemSelection&, const QItemSelection&)
{
    const bool enable{!ui->recentRequestsView->selectionModel()->selectedRows().isEmpty()};
    ui->showRequestButton->setEnabled(enable);
    ui->removeRequestButton->setEnabled(enable);
}

void ReceiveCoinsDialog::on_recentRequestsView_doubleClicked(const QModelIndex& index)
{
    if (!model || !model->getRecentRequestsTableModel() || !index.isValid()) return;
    showRequest(model->getRecentRequestsTableModel()->requestAt(index.row()).recipient);
}

void ReceiveCoinsDialog::on_showRequestButton_clicked()
{
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    for (const QModelIndex& index : ui->recentRequestsView->selectionModel()->selectedRows()) {
        on_recentRequestsView_doubleClicked(index);
    }
}

void ReceiveCoinsDialog::on_removeRequestButton_clicked()
{
    if (!model || !model->getRecentRequestsTableModel() || !ui->recentRequestsView->selectionModel()) return;
    const QModelIndexList selection{ui->recentRequestsView->selectionModel()->selectedRows()};
    if (selection.empty()) return;
    // The selection is contiguous, so its first index and its size name the rows.
    const QModelIndex first{selection.first()};
    model->getRecentRequestsTableModel()->removeRows(first.row(), selection.length(), first.parent());
}

const SendCoinsRecipient* ReceiveCoinsDialog::selectedRecipient()
{
    const QModelIndex sel{firstSelectedRow()};
    return sel.isValid() ? &model->getRecentRequestsTableModel()->requestAt(sel.row()).recipient : nullptr;
}

void ReceiveCoinsDialog::showMenu(const QPoint&)
{
    const SendCoinsRecipient* recipient{selectedRecipient()};
    if (!recipient) return;
    copyLabelAction->setEnabled(!recipient->label.isEmpty());
    copyMessageAction->setEnabled(!recipient->message.isEmpty());
    copyAmountAction->setEnabled(recipient->amount != 0);
    GUIUtil::PopupMenu(contextMenu, QCursor::pos());
}

void ReceiveCoinsDialog::copyURI()
{
    if (const SendCoinsRecipient* recipient{selectedRecipient()}) {
        GUIUtil::setClipboard(GUIUtil::formatPaymentURI(*recipient));
    }
}

void ReceiveCoinsDialog::copyAddress()
{
    if (const SendCoinsRecipient* recipient{selectedRecipient()}) GUIUtil::setClipboard(recipient->address);
}

void ReceiveCoinsDialog::copyColumn(int column)
{
    const QModelIndex sel{firstSelectedRow()};
    if (!sel.isValid()) return;
    GUIUtil::setClipboard(model->getRecentRequestsTableModel()->index(sel.row(), column).data(Qt::EditRole).toString());
}

void ReceiveCoinsDialog::copyLabel() { copyColumn(RecentRequestsTableModel::Label); }

void ReceiveCoinsDialog::copyMessage() { copyColumn(RecentRequestsTableModel::Message); }

void ReceiveCoinsDialog::copyAmount() { copyColumn(RecentRequestsTableModel::Amount); }
