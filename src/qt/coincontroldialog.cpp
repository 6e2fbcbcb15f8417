/*
 * Lists the wallet's outputs, flat or grouped by address, and keeps the ticks in step with a coin
 * control object shared with the caller. updateCoinTree turns the wallet's list into rows and
 * takes their ticks from the coin control, so a rebuild keeps the picks of unlocked outputs;
 * viewItemChanged carries later ticks the other way. Output rows bear their outpoint as item data
 * and group rows do not, which is how the slots tell them apart. The summary is worked out from
 * the coin control, not from the rows, and written into labels found by object name.
 */
#include <qt/coincontroldialog.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <logging.h>
#include <policy/policy.h>
#include <qt/addresstablemodel.h>
#include <qt/coincontroltreewidget.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <script/script.h>
#include <util/transaction_identifier.h>
#include <wallet/coincontrol.h>

#include <QAbstractButton>
#include <QAction>
#include <QCursor>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>
#include <optional>
#include <stdexcept>
#include <vector>

// An empty list, or one that sums to zero, means there is no payment to measure against:
// updateSummaryLabels then leaves change at 0 and greys out the change labels.
QList<CAmount> CoinControlDialog::recipientAmounts;
// When true, the fee is not taken off the change, since the recipients bear it.
bool CoinControlDialog::fRecipientPaysFee{false};

namespace {

// Put before estimated figures by updateSummaryLabels and stripped again by the clipboard slots,
// so both must use the same character.
const QChar kApprox{0x2248};

// A group row holds nothing under this role, so its text is no valid txid and the result is
// nullopt.
std::optional<Txid> OutputRowTxid(const QTreeWidgetItem* item)
{
    return Txid::FromHex(item->data(CoinControlDialog::ColumnAddress, CoinControlDialog::OutpointTxidRole)
                             .toString()
                             .toStdString());
}

// Callers take nullopt to mean a group row, which has no output of its own to select, lock or
// copy.
std::optional<COutPoint> OutputRowOutpoint(const QTreeWidgetItem* item)
{
    const auto txid{OutputRowTxid(item)};
    if (!txid) return std::nullopt;
    return COutPoint{*txid, item->data(CoinControlDialog::ColumnAddress, CoinControlDialog::OutpointIndexRole).toUInt()};
}

// The text before the first plain space (the unit name follows it).
QString BeforeSpace(const QString& text)
{
    // With no space in the text, as for a bare number, the whole of it comes back.
    const qsizetype space{text.indexOf(QLatin1Char(' '))};
    return space < 0 ? text : text.left(space);
}

QString WithoutApprox(QString text) { return text.remove(kApprox); }

} // namespace

// Comparing the numbers avoids text order, in which "10" would come before "9". A row without a
// number in the column reads as 0. A row outside a tree has no sort column to ask for and falls
// back to column 0, compared by the base class.
bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const
{
    const int column{treeWidget() ? treeWidget()->sortColumn() : 0};
    if (column == CoinControlDialog::ColumnAmount || column == CoinControlDialog::ColumnDate ||
        column == CoinControlDialog::ColumnConfirmations) {
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

// Plain pointers to the widgets. Qt's parent-child tree under the dialog owns and deletes them, so
// this struct must not.
struct CoinControlDialog::Form {
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytes;
    QLabel* labelCoinControlAmount;
    QLabel* labelCoinControlFee;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChange;
    QLabel* labelCoinControlChangeText;
    QPushButton* pushButtonSelectAll;
    QRadioButton* radioTreeMode;
    QRadioButton* radioListMode;
    QLabel* labelLocked;
    CoinControlTreeWidget* treeWidget;
    QDialogButtonBox* buttonBox;

    // The object names given here are part of the contract with updateSummaryLabels, which looks
    // its labels up by name and asserts that they exist. Renaming one here breaks that lookup at
    // run time, not at compile time.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("CoinControlDialog");
        dialog->resize(1000, 500);
        auto* top{new QVBoxLayout(dialog)};

        auto* row{new QHBoxLayout()};
        QFont bold{dialog->font()};
        bold.setWeight(QFont::Bold);
        // Each call adds one more column of caption and value pairs to the row at the top.
        auto form{[&](const char* name) {
            auto* f{new QFormLayout()};
            f->setObjectName(name);
            f->setHorizontalSpacing(10);
            f->setVerticalSpacing(10);
            f->setContentsMargins(6, -1, 6, -1);
            row->addLayout(f);
            return f;
        }};
        // Returns caption and value. The caption's object name is the value's name with "Text"
        // added, and updateSummaryLabels uses both to put the same tooltip on the two.
        auto pair{[&](QFormLayout* f, const char* caption_name, const QString& caption, const char* value_name,
                      const QString& initial) {
            auto* c{new QLabel(caption, dialog)};
            c->setObjectName(caption_name);
            c->setFont(bold);
            auto* v{new QLabel(initial, dialog)};
            v->setObjectName(value_name);
            v->setCursor(Qt::IBeamCursor);
            v->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            // Makes a right click show the actions attached to the label, which the constructor
            // adds through summary_action.
            v->setContextMenuPolicy(Qt::ActionsContextMenu);
            f->addRow(c, v);
            return std::make_pair(c, v);
        }};
        QFormLayout* f1{form("formLayoutCoinControl1")};
        labelCoinControlQuantity = pair(f1, "labelCoinControlQuantityText", CoinControlDialog::tr("Quantity:"),
                                        "labelCoinControlQuantity", "0").second;
        labelCoinControlBytes = pair(f1, "labelCoinControlBytesText", CoinControlDialog::tr("Bytes:"),
                                     "labelCoinControlBytes", "0").second;
        QFormLayout* f2{form("formLayoutCoinControl2")};
        labelCoinControlAmount = pair(f2, "labelCoinControlAmountText", CoinControlDialog::tr("Amount:"),
                                      "labelCoinControlAmount", "0.00 VTR").second;
        QFormLayout* f3{form("formLayoutCoinControl3")};
        labelCoinControlFee = pair(f3, "labelCoinControlFeeText", CoinControlDialog::tr("Fee:"),
                                   "labelCoinControlFee", "0.00 VTR").second;
        QFormLayout* f4{form("formLayoutCoinControl4")};
        labelCoinControlAfterFee = pair(f4, "labelCoinControlAfterFeeText", CoinControlDialog::tr("After Fee:"),
                                        "labelCoinControlAfterFee", "0.00 VTR").second;
        const auto change{pair(f4, "labelCoinControlChangeText", CoinControlDialog::tr("Change:"),
                               "labelCoinControlChange", "0.00 VTR")};
        labelCoinControlChangeText = change.first;
        labelCoinControlChange = change.second;
        // Grey until a summary with a payment amount above zero enables them.
        labelCoinControlChangeText->setEnabled(false);
        labelCoinControlChange->setEnabled(false);
        top->addLayout(row);

        auto* frame{new QFrame(dialog)};
        frame->setObjectName("frame");
        frame->setMinimumHeight(40);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Sunken);
        auto* buttons{new QHBoxLayout(frame)};
        buttons->setSpacing(14);
        pushButtonSelectAll = new QPushButton(CoinControlDialog::tr("(un)select all"), frame);
        pushButtonSelectAll->setObjectName("pushButtonSelectAll");
        // Push buttons in a dialog are auto-default, so without this the Enter key could toggle
        // the whole selection.
        pushButtonSelectAll->setAutoDefault(false);
        radioTreeMode = new QRadioButton(CoinControlDialog::tr("Tree mode"), frame);
        radioTreeMode->setObjectName("radioTreeMode");
        radioListMode = new QRadioButton(CoinControlDialog::tr("List mode"), frame);
        radioListMode->setObjectName("radioListMode");
        // The two radio buttons share a parent, so Qt keeps them exclusive: checking one unchecks
        // the other. List mode is the default if no setting was saved.
        radioListMode->setChecked(true);
        // The text is only a start value; updateLabelLocked sets the real count or hides the
        // label.
        labelLocked = new QLabel(CoinControlDialog::tr("(1 locked)"), frame);
        labelLocked->setObjectName("labelLocked");
        buttons->addWidget(pushButtonSelectAll);
        buttons->addWidget(radioTreeMode);
        buttons->addWidget(radioListMode);
        buttons->addWidget(labelLocked);
        buttons->addStretch(1);
        top->addWidget(frame);

        treeWidget = new CoinControlTreeWidget(dialog);
        treeWidget->setObjectName("treeWidget");
        // Makes the tree send customContextMenuRequested, which the constructor connects to
        // showMenu.
        treeWidget->setContextMenuPolicy(Qt::CustomContextMenu);
        // Sorting is done by hand in sortCoinTree, so the view must not re-sort by itself when
        // rows are added or changed.
        treeWidget->setSortingEnabled(false);
        treeWidget->setColumnCount(6);
        treeWidget->setHeaderLabels({QString(), CoinControlDialog::tr("Amount"),
                                     CoinControlDialog::tr("Received with label"),
                                     CoinControlDialog::tr("Received with address"), CoinControlDialog::tr("Date"),
                                     CoinControlDialog::tr("Confirmations")});
        treeWidget->headerItem()->setToolTip(ColumnConfirmations, CoinControlDialog::tr("Confirmed"));
        // Must follow setSortingEnabled(false), which hides the indicator.
        // CCoinControlWidgetItem::operator< also depends on it: Qt reports the tree's sort column
        // only while the indicator is shown, and without it amounts would be compared as text.
        treeWidget->header()->setSortIndicatorShown(true);
        treeWidget->header()->setStretchLastSection(false);
        top->addWidget(treeWidget);

        buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, dialog);
        buttonBox->setObjectName("buttonBox");
        top->addWidget(buttonBox);

        dialog->setWindowTitle(CoinControlDialog::tr("Coin Selection"));
    }
};

// The coin control is kept by reference and must outlive the dialog's use of it. With a null model
// the window still opens, but its tree stays empty and the slots that need a wallet return early.
CoinControlDialog::CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* model_in,
                                     const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{std::make_unique<Form>()},
      m_coin_control{coin_control},
      model{model_in},
      platformStyle{platform_style}
{
    ui->setupUi(this);

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("&Copy address"), this, &CoinControlDialog::copyAddress);
    contextMenu->addAction(tr("Copy &label"), this, &CoinControlDialog::copyLabel);
    contextMenu->addAction(tr("Copy &amount"), this, &CoinControlDialog::copyAmount);
    // This action and the two lock actions are kept as members because showMenu enables or
    // disables them for the row clicked.
    copyTransactionOutpointAction = contextMenu->addAction(tr("Copy transaction &ID and output index"), this,
                                                           &CoinControlDialog::copyTransactionOutpoint);
    contextMenu->addSeparator();
    lockAction = contextMenu->addAction(tr("L&ock unspent"), this, &CoinControlDialog::lockCoin);
    unlockAction = contextMenu->addAction(tr("&Unlock unspent"), this, &CoinControlDialog::unlockCoin);
    connect(ui->treeWidget, &QWidget::customContextMenuRequested, this, &CoinControlDialog::showMenu);

    // Gives a label its one context menu entry, wired to the matching clipboard slot.
    const auto summary_action{[this](const QString& text, QLabel* label, void (CoinControlDialog::*slot)()) {
        auto* action{new QAction(text, this)};
        connect(action, &QAction::triggered, this, slot);
        label->addAction(action);
    }};
    summary_action(tr("Copy quantity"), ui->labelCoinControlQuantity, &CoinControlDialog::clipboardQuantity);
    summary_action(tr("Copy amount"), ui->labelCoinControlAmount, &CoinControlDialog::clipboardAmount);
    summary_action(tr("Copy fee"), ui->labelCoinControlFee, &CoinControlDialog::clipboardFee);
    summary_action(tr("Copy after fee"), ui->labelCoinControlAfterFee, &CoinControlDialog::clipboardAfterFee);
    summary_action(tr("Copy bytes"), ui->labelCoinControlBytes, &CoinControlDialog::clipboardBytes);
    summary_action(tr("Copy change"), ui->labelCoinControlChange, &CoinControlDialog::clipboardChange);

    // The saved mode before the mode buttons rebuild the tree: the tree is
    // built once, below.
    QSettings settings;
    // The saved value is true for list mode. Only a saved false changes anything, as list mode is
    // already checked.
    if (settings.contains("nCoinControlMode") && !settings.value("nCoinControlMode").toBool()) {
        ui->radioTreeMode->setChecked(true);
    }
    // A switch toggles both buttons, one off and one on. Each slot acts only when its own button
    // turns on, so one switch rebuilds the tree once.
    connect(ui->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(ui->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(ui->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    // A header that is not clickable does not send sectionClicked, and headerSectionClicked would
    // not run.
    ui->treeWidget->header()->setSectionsClickable(true);
    connect(ui->treeWidget->header(), &QHeaderView::sectionClicked, this, &CoinControlDialog::headerSectionClicked);
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, &CoinControlDialog::buttonBoxClicked);
    connect(ui->pushButtonSelectAll, &QPushButton::clicked, this, &CoinControlDialog::buttonSelectAllClicked);

    const int widths[]{84, 110, 190, 320, 130, 110};
    // One width for each of the six columns set up in setupUi; the two counts must change
    // together.
    for (int c = 0; c < 6; ++c) ui->treeWidget->setColumnWidth(c, widths[c]);

    // The tree is still empty here, so this sets the default sort members and the header arrow;
    // updateCoinTree sorts by them once there are rows.
    sortCoinTree(ColumnAmount, Qt::DescendingOrder);

    if (settings.contains("nCoinControlSortColumn") && settings.contains("nCoinControlSortOrder")) {
        const int column{settings.value("nCoinControlSortColumn").toInt()};
        const int order{settings.value("nCoinControlSortOrder").toInt()};
        // Only ever written with valid values; anything else keeps the default.
        if (column >= ColumnCheckbox && column <= ColumnConfirmations && (order == 0 || order == 1)) {
            sortCoinTree(column, order == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
        }
    }

    GUIUtil::handleCloseWindowShortcut(this);

    if (model) {
        // The page that owns the coin control goes with the model.
        connect(model, &QObject::destroyed, this, &QWidget::close);
        // The tree goes first because building it unselects locked outputs, which the summary must
        // no longer count.
        if (model->getOptionsModel() && model->getAddressTableModel()) {
            updateCoinTree();
            updateLabelLocked();
            updateSummary();
        }
    }
}

// Saved on destruction, so mode and sort order are kept however the window was closed.
CoinControlDialog::~CoinControlDialog()
{
    QSettings settings;
    settings.setValue("nCoinControlMode", ui->radioListMode->isChecked());
    settings.setValue("nCoinControlSortColumn", sortColumn);
    settings.setValue("nCoinControlSortOrder", static_cast<int>(sortOrder));
}

void CoinControlDialog::updateSummary()
{
    // This runs from Qt slots, and an exception must not travel up through Qt's event loop.
    try {
        updateSummaryLabels(m_coin_control, model.data(), this);
    } catch (const std::runtime_error& e) {
        LogWarning("Coin control summary not updated: %s\n", e.what());
    }
}

// Ok has nothing to apply: each tick already went into the coin control when it was made, so
// closing the window another way keeps the picks as well.
void CoinControlDialog::buttonBoxClicked(QAbstractButton* button)
{
    if (ui->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) done(QDialog::Accepted);
}

// If any top-level row is checked, even partly, everything is unchecked; otherwise everything is
// checked. With one of three rows ticked, the first click clears it and the second ticks all
// three. In tree mode a group passes its new state on to its rows, and viewItemChanged unticks the
// locked ones again.
void CoinControlDialog::buttonSelectAllClicked()
{
    if (!model) return;
    QTreeWidget* tree{ui->treeWidget};
    Qt::CheckState state{Qt::Checked};
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->checkState(ColumnCheckbox) != Qt::Unchecked) {
            state = Qt::Unchecked;
            break;
        }
    }
    // viewItemChanged skips the summary while the tree is disabled, so the whole run costs one
    // update, made below, rather than one for each row.
    tree->setEnabled(false);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item{tree->topLevelItem(i)};
        if (item->checkState(ColumnCheckbox) != state) item->setCheckState(ColumnCheckbox, state);
    }
    tree->setEnabled(true);
    // Also drops picks that have no row in the tree, which unticking rows cannot reach.
    if (state == Qt::Unchecked) m_coin_control.UnselectAll();
    updateSummary();
}

void CoinControlDialog::showMenu(const QPoint& point)
{
    if (!model) return;
    QTreeWidgetItem* item{ui->treeWidget->itemAt(point)};
    if (!item) return;
    // Remembered for the copy and lock slots, which get no row passed to them. updateCoinTree
    // resets it when the rows are deleted.
    contextMenuItem = item;
    // On an output row one of lock and unlock is enabled, according to the wallet's current state.
    // On a group row both are off, as is the outpoint copy.
    if (const auto outpoint{OutputRowOutpoint(item)}) {
        copyTransactionOutpointAction->setEnabled(true);
        const bool locked{model->wallet().isLockedCoin(*outpoint)};
        lockAction->setEnabled(!locked);
        unlockAction->setEnabled(locked);
    } else {
        copyTransactionOutpointAction->setEnabled(false);
        lockAction->setEnabled(false);
        unlockAction->setEnabled(false);
    }
    contextMenu->exec(QCursor::pos());
}

void CoinControlDialog::copyAmount()
{
    if (!contextMenuItem) return;
    QString text{contextMenuItem->text(ColumnAmount)};
    // 0x2009 is the thin space. Taking out both kinds of space leaves a bare number, so a grouped
    // "12 345.00" is copied as "12345.00".
    text.remove(QLatin1Char(' ')).remove(QChar(0x2009));
    GUIUtil::setClipboard(text);
}

void CoinControlDialog::copyLabel()
{
    if (!contextMenuItem) return;
    // In tree mode an output on its group's own address has an empty label cell, so the label
    // comes from the group row above it.
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(ColumnLabel).isEmpty() && contextMenuItem->parent()) {
        GUIUtil::setClipboard(contextMenuItem->parent()->text(ColumnLabel));
    } else {
        GUIUtil::setClipboard(contextMenuItem->text(ColumnLabel));
    }
}

void CoinControlDialog::copyAddress()
{
    if (!contextMenuItem) return;
    // The address cell of such a row is empty in the same way, and the group row holds the
    // address.
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(ColumnAddress).isEmpty() && contextMenuItem->parent()) {
        GUIUtil::setClipboard(contextMenuItem->parent()->text(ColumnAddress));
    } else {
        GUIUtil::setClipboard(contextMenuItem->text(ColumnAddress));
    }
}

// Copies "txid:index". Group rows have neither value, which is why showMenu disables the action
// for them.
void CoinControlDialog::copyTransactionOutpoint()
{
    if (!contextMenuItem) return;
    GUIUtil::setClipboard(QString("%1:%2")
                              .arg(contextMenuItem->data(ColumnAddress, OutpointTxidRole).toString())
                              .arg(contextMenuItem->data(ColumnAddress, OutpointIndexRole).toUInt()));
}

void CoinControlDialog::lockCoin()
{
    if (!model || !contextMenuItem) return;
    const auto outpoint{OutputRowOutpoint(contextMenuItem)};
    if (!outpoint) return;
    // Unticking comes before the lock and while the row is still in its normal state: it runs
    // viewItemChanged, which takes the output out of the selection and updates the summary.
    if (contextMenuItem->checkState(ColumnCheckbox) == Qt::Checked) {
        contextMenuItem->setCheckState(ColumnCheckbox, Qt::Unchecked);
    }
    model->wallet().lockCoin(*outpoint, /*write_to_db=*/true);
    // Besides greying the row, the cleared flag is what viewItemChanged checks to refuse a tick
    // that arrives through the group.
    contextMenuItem->setFlags(contextMenuItem->flags() & ~Qt::ItemIsEnabled);
    contextMenuItem->setIcon(ColumnCheckbox, platformStyle->SingleColorIcon(":/icons/lock_closed"));
    updateLabelLocked();
}

// Makes the row tickable again but does not tick it, so an output that was selected before it was
// locked has to be picked again.
void CoinControlDialog::unlockCoin()
{
    if (!model || !contextMenuItem) return;
    const auto outpoint{OutputRowOutpoint(contextMenuItem)};
    if (!outpoint) return;
    model->wallet().unlockCoin(*outpoint);
    contextMenuItem->setFlags(contextMenuItem->flags() | Qt::ItemIsEnabled);
    contextMenuItem->setIcon(ColumnCheckbox, QIcon());
    updateLabelLocked();
}

void CoinControlDialog::clipboardQuantity() { GUIUtil::setClipboard(ui->labelCoinControlQuantity->text()); }

// The selected amount is an exact sum and carries no approximation sign, so cutting off the unit
// is enough.
void CoinControlDialog::clipboardAmount() { GUIUtil::setClipboard(BeforeSpace(ui->labelCoinControlAmount->text())); }

// The unit goes first, then the sign: "≈0.00001 VTR" is copied as "0.00001".
void CoinControlDialog::clipboardFee()
{
    GUIUtil::setClipboard(WithoutApprox(BeforeSpace(ui->labelCoinControlFee->text())));
}

void CoinControlDialog::clipboardAfterFee()
{
    GUIUtil::setClipboard(WithoutApprox(BeforeSpace(ui->labelCoinControlAfterFee->text())));
}

// The size has no unit after it, so only the sign needs removing.
void CoinControlDialog::clipboardBytes() { GUIUtil::setClipboard(WithoutApprox(ui->labelCoinControlBytes->text())); }

void CoinControlDialog::clipboardChange()
{
    GUIUtil::setClipboard(WithoutApprox(BeforeSpace(ui->labelCoinControlChange->text())));
}

// The members are stored as well as applied because updateCoinTree sorts by them after each
// rebuild and the destructor saves them.
void CoinControlDialog::sortCoinTree(int column, Qt::SortOrder order)
{
    sortColumn = column;
    sortOrder = order;
    ui->treeWidget->sortItems(column, order);
    ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
}

void CoinControlDialog::headerSectionClicked(int logical_index)
{
    // The checkbox column is not offered for sorting. The header has already moved its arrow there
    // by the time this runs, so it is put back on the real sort column.
    if (logical_index == ColumnCheckbox) {
        ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
        return;
    }
    // A second click on a column flips its order. A new column starts ascending for label and
    // address, and with the largest value first for the others: from amount descending, a click on
    // amount gives ascending, then one on label gives label ascending.
    if (logical_index == sortColumn) {
        sortOrder = sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        sortColumn = logical_index;
        sortOrder = (sortColumn == ColumnLabel || sortColumn == ColumnAddress) ? Qt::AscendingOrder
                                                                               : Qt::DescendingOrder;
    }
    sortCoinTree(sortColumn, sortOrder);
}

void CoinControlDialog::radioTreeMode(bool checked)
{
    if (checked && model) updateCoinTree();
}

void CoinControlDialog::radioListMode(bool checked)
{
    if (checked && model) updateCoinTree();
}

// Runs for changes made by code as well as by the user. Ticking a group changes its rows one by
// one and each reports here itself, so the group's own signal can be dropped.
void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column)
{
    if (column != ColumnCheckbox || !model) return;
    const auto outpoint{OutputRowOutpoint(item)};
    if (!outpoint) return;
    if (item->checkState(ColumnCheckbox) == Qt::Unchecked) {
        m_coin_control.Unselect(*outpoint);
    } else if (item->flags() & Qt::ItemIsEnabled) {
        m_coin_control.Select(*outpoint);
    } else {
        // A locked output checked through its group.
        item->setCheckState(ColumnCheckbox, Qt::Unchecked);
    }
    // A disabled tree marks a bulk change, whose caller updates the summary once when it is done.
    if (ui->treeWidget->isEnabled()) updateSummary();
}

// Counts the wallet's list of locked coins rather than the rows shown, and hides the label when
// there are none.
void CoinControlDialog::updateLabelLocked()
{
    if (!model) return;
    std::vector<COutPoint> locked;
    model->wallet().listLockedCoins(locked);
    if (!locked.empty()) {
        ui->labelLocked->setText(tr("(%1 locked)").arg(locked.size()));
        ui->labelLocked->setVisible(true);
    } else {
        ui->labelLocked->setVisible(false);
    }
}

void CoinControlDialog::changeEvent(QEvent* e)
{
    // The rebuild asks the platform style for the lock icon again, so that it can follow the new
    // palette. Ticks survive because they are read back from the coin control.
    if (e->type() == QEvent::PaletteChange && model) updateCoinTree();
    QDialog::changeEvent(e);
}

// Throws away all rows and builds them anew from the wallet. It may unselect locked outputs but
// does not touch the summary, so a caller that needs fresh figures must call updateSummary
// afterwards.
void CoinControlDialog::updateCoinTree()
{
    if (!model || !model->getOptionsModel() || !model->getAddressTableModel()) return;
    const bool tree_mode{ui->radioTreeMode->isChecked()};
    QTreeWidget* tree{ui->treeWidget};
    // clear() deletes the row this may point to, so it is reset first.
    contextMenuItem = nullptr;
    tree->clear();
    tree->setEnabled(false);
    tree->setAlternatingRowColors(!tree_mode);
    const VeltrixUnit unit{model->getOptionsModel()->getDisplayUnit()};
    const Qt::ItemFlags output_flags{Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable};
    // With auto-tristate Qt derives the group's box from its rows, so one ticked row out of three
    // shows as partly checked, and a tick on the group is passed down to them.
    const Qt::ItemFlags group_flags{output_flags | Qt::ItemIsAutoTristate};
    const QIcon lock_icon{platformStyle->SingleColorIcon(":/icons/lock_closed")};
    AddressTableModel* addresses{model->getAddressTableModel()};
    interfaces::Wallet& wallet{model->wallet()};

    // Built outside the tree and added at once: an item in the tree reports
    // every change of its texts and check state to the view and to
    // viewItemChanged, and a row in a group looks up its place in it.
    QList<QTreeWidgetItem*> rows;
    for (const auto& [dest, coins] : wallet.listCoins()) {
        const QString group_address{QString::fromStdString(EncodeDestination(dest))};
        QString group_label{addresses->labelForAddress(group_address)};
        if (group_label.isEmpty()) group_label = tr("(no label)");

        // Stays null in list mode, and the code below uses that to decide whether a row gets a
        // parent or goes to the top level.
        CCoinControlWidgetItem* group{nullptr};
        if (tree_mode) {
            group = new CCoinControlWidgetItem();
            rows.append(group);
            group->setFlags(group_flags);
            group->setCheckState(ColumnCheckbox, Qt::Unchecked);
            group->setText(ColumnLabel, group_label);
            group->setText(ColumnAddress, group_address);
        }

        CAmount sum{0};
        int count{0};
        for (const auto& [outpoint, out] : coins) {
            sum += out.txout.nValue;
            ++count;
            auto* row{group ? new CCoinControlWidgetItem(group) : new CCoinControlWidgetItem()};
            if (!group) rows.append(row);
            row->setFlags(output_flags);
            // Qt draws a checkbox only for an item that has a check state, so it is set even
            // though the box starts empty.
            row->setCheckState(ColumnCheckbox, Qt::Unchecked);

            QString address;
            CTxDestination out_dest;
            // A script without an address leaves both the variable and the address cell empty.
            if (ExtractDestination(out.txout.scriptPubKey, out_dest)) {
                address = QString::fromStdString(EncodeDestination(out_dest));
                if (!tree_mode || address != group_address) row->setText(ColumnAddress, address);
            }
            // An output listed under a group but paid to another address is shown as change, with
            // the group it came from in the tooltip.
            if (address != group_address) {
                row->setToolTip(ColumnLabel, tr("change from %1 (%2)").arg(group_label, group_address));
                row->setText(ColumnLabel, tr("(change)"));
            } else if (!tree_mode) {
                // The group's own address: its label is the group's.
                row->setText(ColumnLabel, group_label);
            }

            row->setText(ColumnAmount, VeltrixUnits::format(unit, out.txout.nValue, false,
                                                            VeltrixUnits::SeparatorStyle::Standard));
            // Amount, date and confirmations each carry their raw number beside the text, for
            // operator< to compare.
            row->setData(ColumnAmount, Qt::UserRole, QVariant{qlonglong{out.txout.nValue}});
            row->setText(ColumnDate, GUIUtil::dateTimeStr(out.time));
            row->setData(ColumnDate, Qt::UserRole, QVariant{qlonglong{out.time}});
            row->setText(ColumnConfirmations, QString::number(out.depth));
            row->setData(ColumnConfirmations, Qt::UserRole, QVariant{qlonglong{out.depth}});
            // The txid role has the same value as Qt::UserRole. That does not clash with the sort
            // numbers, because the address column sorts by its text.
            row->setData(ColumnAddress, OutpointTxidRole, QString::fromStdString(outpoint.hash.GetHex()));
            row->setData(ColumnAddress, OutpointIndexRole, QVariant{uint{outpoint.n}});

            // The unselect must come before the IsSelected check below, or a locked output that
            // had been picked would show a tick.
            if (wallet.isLockedCoin(outpoint)) {
                m_coin_control.Unselect(outpoint);
                row->setFlags(row->flags() & ~Qt::ItemIsEnabled);
                row->setIcon(ColumnCheckbox, lock_icon);
            }
            if (m_coin_control.IsSelected(outpoint)) row->setCheckState(ColumnCheckbox, Qt::Checked);
        }

        if (group) {
            group->setText(ColumnCheckbox, "(" + QString::number(count) + ")");
            group->setText(ColumnAmount, VeltrixUnits::format(unit, sum, false, VeltrixUnits::SeparatorStyle::Standard));
            // Groups get a number for the amount only. Their date and confirmations read as 0, so
            // groups compare as equal when sorted by those columns.
            group->setData(ColumnAmount, Qt::UserRole, QVariant{qlonglong{sum}});
        }
    }

    // The tree takes ownership of the rows here, and the rows of a group come along with it.
    tree->addTopLevelItems(rows);

    // Expanding works only on items already in a tree, so it waits until now. Groups with some but
    // not all rows ticked are opened to show which.
    if (tree_mode) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item{tree->topLevelItem(i)};
            if (item->checkState(ColumnCheckbox) == Qt::PartiallyChecked) item->setExpanded(true);
        }
    }

    // Sorting also has to wait until the rows are in the tree, as operator< asks the tree for the
    // sort column.
    sortCoinTree(sortColumn, sortOrder);
    tree->setEnabled(true);
}

// Adds up the selected outputs, estimates the transaction's size, asks the wallet for a fee on
// that size, and derives the change from both. Labels are written only at the end. With no model
// they keep their old text.
void CoinControlDialog::updateSummaryLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog)
{
    if (!model) return;

    CAmount pay_amount{0};
    for (const CAmount amount : recipientAmounts) pay_amount += amount;

    uint32_t quantity{0};
    CAmount amount{0};
    uint32_t input_bytes{0};
    bool witness{false};
    uint32_t bytes{0};
    CAmount fee{0};
    CAmount change{0};
    CAmount after_fee{0};

    interfaces::Wallet& wallet{model->wallet()};
    // A copy of the selection, so unselecting a spent output inside the loop does not disturb the
    // iteration. Entry i of coins is taken to belong to entry i of this list.
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    const std::vector<interfaces::WalletTxOut> coins{wallet.getCoins(selected)};
    for (size_t i = 0; i < coins.size() && i < selected.size(); ++i) {
        const interfaces::WalletTxOut& out{coins[i]};
        // Left out of the figures but kept in the selection, unlike a spent output.
        if (out.depth < 0) continue;
        if (out.is_spent) {
            coin_control.Unselect(selected[i]);
            continue;
        }
        ++quantity;
        amount += out.txout.nValue;

        const CScript& script{out.txout.scriptPubKey};
        int version{0};
        std::vector<unsigned char> program;
        if (script.IsWitnessProgram(version, program)) {
            if (version == 0) {
                input_bytes += 67;
            } else if (version == 1) {
                input_bytes += 57;
            } else {
                // No label has been written yet, but spent outputs met earlier in the loop are
                // already unselected.
                throw std::runtime_error("Trying to spend future segwit version script");
            }
            witness = true;
            continue;
        }
        // Size of an input signed with a compressed public key, which starts with byte 2 or 3 and
        // is 33 bytes long. An uncompressed key has 65 bytes, 32 more, hence the 180 below. If the
        // wallet does not supply the key, 148 stands.
        uint32_t estimate{148};
        CTxDestination dest;
        if (ExtractDestination(script, dest)) {
            if (const auto* pkhash{std::get_if<PKHash>(&dest)}) {
                CPubKey pubkey;
                if (wallet.getPubKey(script, ToKeyID(*pkhash), pubkey) && pubkey.size() > 0 &&
                    pubkey[0] != 2 && pubkey[0] != 3) {
                    estimate = 180;
                }
            }
        }
        input_bytes += estimate;
    }

    if (quantity > 0) {
        // Counts 34 bytes for each output: one for each recipient plus one for change, or two
        // outputs when no recipient is known yet.
        const uint32_t output_bytes{recipientAmounts.isEmpty()
                                        ? 68u
                                        : 34u * static_cast<uint32_t>(recipientAmounts.size() + 1)};
        // One version 0 witness input and one recipient give 67 + 68 + 10 = 145, and the witness
        // line below adds 2 + 1 to make 148. If no change output remains, 34 comes off again and
        // 114 is shown.
        bytes = input_bytes + output_bytes + 10;
        // One byte is added for each counted input, including those that are not witness inputs.
        if (witness) bytes += 2 + quantity;
        // Nothing left for a change output.
        if (fRecipientPaysFee && amount == pay_amount) bytes -= 34;

        // The fee is set on the size as it stands here. Dropping the change output further down
        // lowers the size shown but does not ask for a new fee.
        fee = wallet.getMinimumFee(bytes, coin_control, nullptr, nullptr);

        if (pay_amount > 0) {
            // With 100000 selected, 60000 to pay and a fee of 1000, change is 39000, or 40000 if
            // the recipients pay the fee. A negative result means the selection does not cover the
            // payment.
            change = amount - pay_amount;
            if (!fRecipientPaysFee) change -= fee;
            if (change > 0) {
                // As long as a pay-to-public-key-hash script.
                const CTxOut change_out{change, CScript() << std::vector<unsigned char>(24, 0)};
                // Change too small to be worth an output goes to the fee: if 100 is left over and
                // counts as dust, a fee of 1000 becomes 1100 and change becomes 0.
                if (IsDust(change_out, model->node().getDustRelayFee())) {
                    fee += change;
                    change = 0;
                    // The other case, where the sender pays the fee, is handled just below, so the
                    // 34 bytes come off once and not twice.
                    if (fRecipientPaysFee) bytes -= 34;
                }
            }
            // Reached with zero change either from an exact match or from dust given up to the
            // fee.
            if (change == 0 && !fRecipientPaysFee) bytes -= 34;
        }
        // Held at 0 when the fee is larger than everything selected.
        after_fee = std::max<CAmount>(amount - fee, 0);
    }

    const VeltrixUnit unit{model->getOptionsModel() ? model->getOptionsModel()->getDisplayUnit() : VeltrixUnit::VTR};
    // The dialog passed in, whichever window it is, must hold all nine labels looked up below, or
    // the assert stops the program.
    const auto find{[dialog](const char* name) {
        auto* label{dialog->findChild<QLabel*>(name)};
        assert(label);
        return label;
    }};
    QLabel* l_quantity{find("labelCoinControlQuantity")};
    QLabel* l_amount{find("labelCoinControlAmount")};
    QLabel* l_fee{find("labelCoinControlFee")};
    QLabel* l_after_fee{find("labelCoinControlAfterFee")};
    QLabel* l_bytes{find("labelCoinControlBytes")};
    QLabel* l_change{find("labelCoinControlChange")};
    QLabel* l_change_text{find("labelCoinControlChangeText")};
    QLabel* l_fee_text{find("labelCoinControlFeeText")};
    QLabel* l_after_fee_text{find("labelCoinControlAfterFeeText")};

    l_change_text->setEnabled(pay_amount > 0);
    l_change->setEnabled(pay_amount > 0);

    const auto money{[unit](CAmount value) {
        return VeltrixUnits::formatWithUnit(unit, value, false, VeltrixUnits::SeparatorStyle::Standard);
    }};
    l_quantity->setText(QString::number(quantity));
    l_amount->setText(money(amount));
    l_fee->setText(money(fee));
    l_after_fee->setText(money(after_fee));
    l_change->setText(money(change));
    l_bytes->setText(bytes > 0 ? kApprox + QString::number(bytes) : QStringLiteral("0"));
    // Without a fee the figures are exact and get no sign. Change is marked only when the fee was
    // taken off it.
    if (fee > 0) {
        l_fee->setText(kApprox + l_fee->text());
        l_after_fee->setText(kApprox + l_after_fee->text());
        if (change > 0 && !fRecipientPaysFee) l_change->setText(kApprox + l_change->text());
    }

    // The fee for one byte, so the tooltip tells how far the fee moves if an input's size is off
    // by one: 1000 over 250 bytes gives 4. The check avoids dividing by zero when nothing is
    // selected.
    const double vary{bytes > 0 ? static_cast<double>(fee) / bytes : 0.0};
    const QString tooltip{tr("Can vary +/- %1 tovin(s) per input.").arg(vary, 0, 'g', QLocale::FloatingPointShortest)};
    l_fee->setToolTip(tooltip);
    l_after_fee->setToolTip(tooltip);
    l_change->setToolTip(tooltip);
    l_fee_text->setToolTip(l_fee->toolTip());
    l_after_fee_text->setToolTip(l_after_fee->toolTip());
    l_change_text->setToolTip(l_change->toolTip());

    // Optional, unlike the labels above: setupUi creates no label of this name, so in the coin
    // selection window this step does nothing.
    if (auto* insufficient{dialog->findChild<QLabel*>("labelCoinControlInsuffFunds")}) {
        insufficient->setVisible(change < 0);
    }
}
