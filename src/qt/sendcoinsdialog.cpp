/*
 * Collects recipients, fee choices and coin control options, builds a transaction from them and,
 * once confirmed, broadcasts it, passes it to an external signer or hands it out as a PSBT. The
 * form is built in code, the fee widgets start from QSettings, and attaching a wallet model wires
 * the signals that keep the labels current. The widgets hold the fee choices; applyFeeChoices
 * copies them into the shared m_coin_control, which the send path and the coin control summary
 * read. A send validates, unlocks and prepares m_current_transaction first, then lets the answer
 * to the confirmation pick the path. From the unlock to the end of that attempt
 * fNewRecipientAllowed is false, so pasted recipients are ignored.
 */
#include <qt/sendcoinsdialog.h>

#include <chainparams.h>
#include <common/messages.h>
#include <key_io.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <policy/fees/block_policy_estimator.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/veltrixamountfield.h>
#include <qt/walletmodel.h>
#include <qt/walletmodeltransaction.h>
#include <streams.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDebug>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cassert>
#include <fstream>
#include <stdexcept>

namespace {
// Title, system menu and close button, nothing else.
constexpr Qt::WindowFlags kDialogFlags{Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint};
// The "almost equal" sign that can stand in front of an estimated figure; the copy slots strip it
// so that the clipboard gets a plain number.
const QChar kApprox{0x2248};

// Confirmation targets in blocks, one per row of the combo box and in the same order. They must
// stay ascending, because getIndexForConfTarget takes the first one that is large enough.
constexpr std::array<int, 9> confTargets{2, 4, 6, 12, 24, 48, 144, 504, 1008};

// Turns a combo box row into a target and clamps what lies outside the table: row 2 gives 6, row 9
// or above gives 1008, and -1, the index of an empty combo box, gives 2.
int getConfTargetForIndex(int index)
{
    // The cast keeps the comparison signed, so a negative index falls through to the next test
    // instead of turning into a huge unsigned number.
    if (index + 1 > static_cast<int>(confTargets.size())) return confTargets.back();
    if (index < 0) return confTargets[0];
    return confTargets[index];
}

// Finds the row for a target and rounds up to the next longer wait when the value is not in the
// table: 6 gives row 2, 7 gives row 3 (12 blocks), and 0 gives row 0.
int getIndexForConfTarget(int target)
{
    for (unsigned int i = 0; i < confTargets.size(); i++) {
        if (confTargets[i] >= target) return i;
    }
    // Above 1008 there is no longer target, so the last row stands in.
    return confTargets.size() - 1;
}

// A label from outside made harmless as part of a file name.
QString SafeFileNamePart(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Both slash forms are replaced because either could move the file into another directory.
        // The line and paragraph separators are named one by one because Unicode does not put them
        // in the control category. Each bad character becomes one underscore, so "a/b" turns into
        // "a_b".
        const bool bad{c == '/' || c == '\\' || c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                       c == QChar::ParagraphSeparator};
        out.append(bad ? QChar('_') : c);
    }
    return out;
}
} // namespace

// Builds a form that works without a wallet; setModel connects the parts that need one. The label
// updates triggered here return early while no model is set.
SendCoinsDialog::SendCoinsDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, kDialogFlags), ui{new Ui::SendCoinsDialog},
      m_coin_control{std::make_unique<wallet::CCoinControl>()}, platformStyle{_platformStyle}
{
    // Has to come first: it creates the widgets that the rest of the constructor dereferences.
    setupForm();

    // setupForm has given the three buttons their raw icons; here they are either removed or
    // replaced by ones in the platform style's colour.
    if (!_platformStyle->getImagesOnButtons()) {
        ui->addButton->setIcon(QIcon());
        ui->clearButton->setIcon(QIcon());
        ui->sendButton->setIcon(QIcon());
    } else {
        ui->addButton->setIcon(_platformStyle->SingleColorIcon(":/icons/add"));
        ui->clearButton->setIcon(_platformStyle->SingleColorIcon(":/icons/remove"));
        ui->sendButton->setIcon(_platformStyle->SingleColorIcon(":/icons/send"));
    }

    GUIUtil::setupAddressWidget(ui->lineEditCoinControlChange, this);

    // The form starts with one blank entry. setModel later hands the wallet model to entries that
    // were created before it arrived.
    addEntry();

    connect(ui->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(ui->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);
    connect(ui->pushButtonCoinControl, &QPushButton::clicked, this, &SendCoinsDialog::coinControlButtonClicked);
    connect(ui->checkBoxCoinControlChange, &QCheckBox::stateChanged, this,
            &SendCoinsDialog::coinControlChangeChecked);
    connect(ui->lineEditCoinControlChange, &QValidatedLineEdit::textEdited, this,
            &SendCoinsDialog::coinControlChangeEdited);

    // An action added to a label appears in its context menu because setupForm gave the value
    // labels the ActionsContextMenu policy; without that policy these actions could not be reached
    // by a right click.
    const auto copy_action{[this](QLabel* label, const QString& text, void (SendCoinsDialog::*slot)()) {
        auto* action{new QAction(text, this)};
        connect(action, &QAction::triggered, this, slot);
        label->addAction(action);
    }};
    copy_action(ui->labelCoinControlQuantity, tr("Copy quantity"), &SendCoinsDialog::coinControlClipboardQuantity);
    copy_action(ui->labelCoinControlAmount, tr("Copy amount"), &SendCoinsDialog::coinControlClipboardAmount);
    copy_action(ui->labelCoinControlFee, tr("Copy fee"), &SendCoinsDialog::coinControlClipboardFee);
    copy_action(ui->labelCoinControlAfterFee, tr("Copy after fee"), &SendCoinsDialog::coinControlClipboardAfterFee);
    copy_action(ui->labelCoinControlBytes, tr("Copy bytes"), &SendCoinsDialog::coinControlClipboardBytes);
    copy_action(ui->labelCoinControlChange, tr("Copy change"), &SendCoinsDialog::coinControlClipboardChange);

    // Needs the radio buttons and the fee field from setupForm, and gives the buttons the group
    // ids that the saved choice refers to.
    readFeeSettings();

    // Qt does not support exceptions that leave a slot, and a send calls deep into the wallet, so
    // this button is connected through the helper and not by a plain connect.
    GUIUtil::ExceptionSafeConnect(ui->sendButton, &QPushButton::clicked, this, &SendCoinsDialog::sendButtonClicked);
}

// Creates the widgets and layouts and stores their pointers in ui. Qt's parent links own the
// widgets, ui only refers to them. Object names are part of the contract: the call at the end
// connects slots by them.
void SendCoinsDialog::setupForm()
{
    setObjectName("SendCoinsDialog");
    setWindowTitle(tr("Send Coins"));
    resize(850, 526);
    auto* top{new QVBoxLayout(this)};
    top->setSpacing(8);

    // Coin control section.
    ui->frameCoinControl = new QFrame(this);
    ui->frameCoinControl->setObjectName("frameCoinControl");
    ui->frameCoinControl->setFrameShape(QFrame::StyledPanel);
    ui->frameCoinControl->setFrameShadow(QFrame::Sunken);
    auto* cc{new QVBoxLayout(ui->frameCoinControl)};
    const auto make_label{[](QWidget* parent, const char* name, const QString& text) {
        auto* label{new QLabel(text, parent)};
        label->setObjectName(name);
        return label;
    }};
    auto* cc_row1{new QHBoxLayout()};
    ui->labelCoinControlFeatures = make_label(ui->frameCoinControl, "labelCoinControlFeatures",
                                              tr("Coin Control Features"));
    // Reused further down for the fee headline and the fallback warning.
    QFont bold{ui->labelCoinControlFeatures->font()};
    bold.setBold(true);
    ui->labelCoinControlFeatures->setFont(bold);
    cc_row1->addWidget(ui->labelCoinControlFeatures);
    cc_row1->addStretch();
    cc->addLayout(cc_row1);
    auto* cc_row2{new QHBoxLayout()};
    ui->pushButtonCoinControl = new QPushButton(tr("Inputs…"), ui->frameCoinControl);
    ui->pushButtonCoinControl->setObjectName("pushButtonCoinControl");
    ui->pushButtonCoinControl->setAutoDefault(false);
    cc_row2->addWidget(ui->pushButtonCoinControl);
    ui->labelCoinControlAutomaticallySelected = make_label(ui->frameCoinControl,
                                                           "labelCoinControlAutomaticallySelected",
                                                           tr("automatically selected"));
    cc_row2->addWidget(ui->labelCoinControlAutomaticallySelected);
    ui->labelCoinControlInsuffFunds = make_label(ui->frameCoinControl, "labelCoinControlInsuffFunds",
                                                 tr("Insufficient funds!"));
    ui->labelCoinControlInsuffFunds->setStyleSheet("color:red;font-weight:bold;");
    cc_row2->addWidget(ui->labelCoinControlInsuffFunds);
    ui->widgetCoinControl = new QWidget(ui->frameCoinControl);
    ui->widgetCoinControl->setObjectName("widgetCoinControl");
    auto* grid{new QGridLayout(ui->widgetCoinControl)};
    grid->setContentsMargins(0, 0, 0, 0);
    // Puts a caption and its value side by side: logical column col takes the grid columns 2*col
    // and 2*col+1, so "Change:" at row 1, column 3 lands in grid columns 6 and 7. Returns both
    // labels for the ui fields.
    const auto pair{[&](const char* text_name, const QString& text, const char* value_name, const QString& value,
                        int row, int col) {
        QLabel* caption{make_label(ui->widgetCoinControl, text_name, text)};
        QLabel* val{make_label(ui->widgetCoinControl, value_name, value)};
        val->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                     Qt::TextSelectableByMouse);
        val->setCursor(Qt::IBeamCursor);
        val->setContextMenuPolicy(Qt::ActionsContextMenu);
        grid->addWidget(caption, row, col * 2);
        grid->addWidget(val, row, col * 2 + 1);
        return std::make_pair(caption, val);
    }};
    std::tie(ui->labelCoinControlQuantityText, ui->labelCoinControlQuantity) =
        pair("labelCoinControlQuantityText", tr("Quantity:"), "labelCoinControlQuantity", "0", 0, 0);
    std::tie(ui->labelCoinControlBytesText, ui->labelCoinControlBytes) =
        pair("labelCoinControlBytesText", tr("Bytes:"), "labelCoinControlBytes", "0", 1, 0);
    // The amounts are written as number, space, unit; the copy slots rely on that and cut at the
    // first space.
    std::tie(ui->labelCoinControlAmountText, ui->labelCoinControlAmount) =
        pair("labelCoinControlAmountText", tr("Amount:"), "labelCoinControlAmount", "0.00 VTR", 0, 1);
    std::tie(ui->labelCoinControlFeeText, ui->labelCoinControlFee) =
        pair("labelCoinControlFeeText", tr("Fee:"), "labelCoinControlFee", "0.00 VTR", 0, 2);
    std::tie(ui->labelCoinControlAfterFeeText, ui->labelCoinControlAfterFee) =
        pair("labelCoinControlAfterFeeText", tr("After Fee:"), "labelCoinControlAfterFee", "0.00 VTR", 0, 3);
    std::tie(ui->labelCoinControlChangeText, ui->labelCoinControlChange) =
        pair("labelCoinControlChangeText", tr("Change:"), "labelCoinControlChange", "0.00 VTR", 1, 3);
    cc_row2->addWidget(ui->widgetCoinControl);
    cc_row2->addStretch();
    cc->addLayout(cc_row2);
    auto* cc_row3{new QHBoxLayout()};
    ui->checkBoxCoinControlChange = new QCheckBox(tr("Custom change address"), ui->frameCoinControl);
    ui->checkBoxCoinControlChange->setObjectName("checkBoxCoinControlChange");
    ui->checkBoxCoinControlChange->setToolTip(tr("If this is activated, but the change address is empty or invalid, "
                                                 "change will be sent to a newly generated address."));
    cc_row3->addWidget(ui->checkBoxCoinControlChange);
    ui->lineEditCoinControlChange = new QValidatedLineEdit(ui->frameCoinControl);
    ui->lineEditCoinControlChange->setObjectName("lineEditCoinControlChange");
    // Opened for typing by coinControlChangeChecked once the box is ticked.
    ui->lineEditCoinControlChange->setEnabled(false);
    cc_row3->addWidget(ui->lineEditCoinControlChange);
    ui->labelCoinControlChangeLabel = make_label(ui->frameCoinControl, "labelCoinControlChangeLabel", "");
    cc_row3->addWidget(ui->labelCoinControlChangeLabel);
    cc->addLayout(cc_row3);
    top->addWidget(ui->frameCoinControl);

    // Recipient entries.
    ui->scrollArea = new QScrollArea(this);
    ui->scrollArea->setObjectName("scrollArea");
    ui->scrollArea->setWidgetResizable(true);
    ui->scrollAreaWidgetContents = new QWidget();
    ui->scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    auto* contents{new QVBoxLayout(ui->scrollAreaWidgetContents)};
    contents->setContentsMargins(0, 0, 0, 0);
    ui->entries = new QVBoxLayout();
    // Holds recipient entries and nothing else: removeEntry takes its item count as the number of
    // entries, and clear empties it completely.
    ui->entries->setObjectName("entries");
    ui->entries->setSpacing(6);
    contents->addLayout(ui->entries);
    // Takes up the spare height so that few entries stay at the top. It belongs to the outer
    // layout, as inside ui->entries it would be counted as an entry.
    contents->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The contents widget was made without a parent; the scroll area takes ownership of it here.
    ui->scrollArea->setWidget(ui->scrollAreaWidgetContents);
    // Stretch 1 gives the recipient list the height that the other sections leave over.
    top->addWidget(ui->scrollArea, 1);

    // Fee section.
    ui->frameFee = new QFrame(this);
    ui->frameFee->setObjectName("frameFee");
    ui->frameFee->setFrameShape(QFrame::StyledPanel);
    ui->frameFee->setFrameShadow(QFrame::Sunken);
    auto* fee{new QVBoxLayout(ui->frameFee)};
    ui->horizontalLayoutSmartFee = new QHBoxLayout();
    ui->horizontalLayoutSmartFee->setObjectName("horizontalLayoutSmartFee");
    ui->horizontalLayoutSmartFee->setSpacing(10);
    ui->labelFeeHeadline = make_label(ui->frameFee, "labelFeeHeadline", tr("Transaction Fee:"));
    ui->labelFeeHeadline->setFont(bold);
    ui->horizontalLayoutSmartFee->addWidget(ui->labelFeeHeadline);
    ui->labelFeeMinimized = make_label(ui->frameFee, "labelFeeMinimized", "");
    ui->horizontalLayoutSmartFee->addWidget(ui->labelFeeMinimized);
    ui->buttonChooseFee = new QPushButton(tr("Choose…"), ui->frameFee);
    ui->buttonChooseFee->setObjectName("buttonChooseFee");
    ui->buttonChooseFee->setAutoDefault(false);
    ui->horizontalLayoutSmartFee->addWidget(ui->buttonChooseFee);
    ui->fallbackFeeWarningLabel = make_label(ui->frameFee, "fallbackFeeWarningLabel",
                                             tr("Warning: Fee estimation is currently not possible."));
    ui->fallbackFeeWarningLabel->setToolTip(
        tr("Using the fallbackfee can result in sending a transaction that will take several hours or days (or "
           "never) to confirm. Consider choosing your fee manually or wait until you have validated the complete "
           "chain."));
    ui->fallbackFeeWarningLabel->setFont(bold);
    // Shown by updateSmartFeeLabel only when the wallet reports that its rate is the fallback one.
    ui->fallbackFeeWarningLabel->hide();
    ui->horizontalLayoutSmartFee->addWidget(ui->fallbackFeeWarningLabel);
    ui->horizontalLayoutSmartFee->addStretch();
    ui->buttonMinimizeFee = new QPushButton(tr("Hide"), ui->frameFee);
    ui->buttonMinimizeFee->setObjectName("buttonMinimizeFee");
    ui->buttonMinimizeFee->setToolTip(tr("Hide transaction fee settings"));
    ui->buttonMinimizeFee->setAutoDefault(false);
    ui->horizontalLayoutSmartFee->addWidget(ui->buttonMinimizeFee);
    fee->addLayout(ui->horizontalLayoutSmartFee);

    ui->frameFeeSelection = new QFrame(ui->frameFee);
    ui->frameFeeSelection->setObjectName("frameFeeSelection");
    auto* sel{new QGridLayout(ui->frameFeeSelection)};
    // Left empty here; readFeeSettings adds the two radio buttons together with their ids.
    ui->groupFee = new QButtonGroup(this);
    ui->groupFee->setObjectName("groupFee");
    ui->radioSmartFee = new QRadioButton(tr("Recommended:"), ui->frameFeeSelection);
    ui->radioSmartFee->setObjectName("radioSmartFee");
    ui->radioSmartFee->setChecked(true);
    sel->addWidget(ui->radioSmartFee, 0, 0);
    auto* smart_row{new QHBoxLayout()};
    ui->labelSmartFee = make_label(ui->frameFeeSelection, "labelSmartFee", "");
    smart_row->addWidget(ui->labelSmartFee);
    ui->labelFeeEstimation = make_label(ui->frameFeeSelection, "labelFeeEstimation", "");
    smart_row->addWidget(ui->labelFeeEstimation);
    ui->labelSmartFee2 = make_label(ui->frameFeeSelection, "labelSmartFee2",
                                    tr("(Smart fee not initialized yet. This usually takes a few blocks…)"));
    smart_row->addWidget(ui->labelSmartFee2);
    smart_row->addStretch();
    sel->addLayout(smart_row, 0, 1);
    auto* target_row{new QHBoxLayout()};
    ui->labelSmartFee3 = make_label(ui->frameFeeSelection, "labelSmartFee3", tr("Confirmation time target:"));
    target_row->addWidget(ui->labelSmartFee3);
    // Has no rows until setModel fills it. Until then its current index is -1, which
    // getConfTargetForIndex maps to 2 blocks.
    ui->confTargetSelector = new QComboBox(ui->frameFeeSelection);
    ui->confTargetSelector->setObjectName("confTargetSelector");
    target_row->addWidget(ui->confTargetSelector);
    target_row->addStretch();
    sel->addLayout(target_row, 1, 1);
    ui->radioCustomFee = new QRadioButton(tr("Custom:"), ui->frameFeeSelection);
    ui->radioCustomFee->setObjectName("radioCustomFee");
    sel->addWidget(ui->radioCustomFee, 2, 0);
    auto* custom_row{new QHBoxLayout()};
    ui->customFee = new VeltrixAmountField(ui->frameFeeSelection);
    ui->customFee->setObjectName("customFee");
    custom_row->addWidget(ui->customFee);
    ui->labelCustomPerKilobyte = make_label(ui->frameFeeSelection, "labelCustomPerKilobyte", tr("per kilobyte"));
    ui->labelCustomPerKilobyte->setToolTip(
        tr("Specify a custom fee per kB (1,000 bytes) of the transaction's virtual size.\n\nNote:  Since the fee is "
           "calculated on a per-byte basis, a fee rate of \"100 tovins per kvB\" for a transaction size of 500 "
           "virtual bytes (half of 1 kvB) would ultimately yield a fee of only 50 tovins."));
    custom_row->addWidget(ui->labelCustomPerKilobyte);
    ui->labelCustomFeeWarning = make_label(ui->frameFeeSelection, "labelCustomFeeWarning",
                                           tr("A too low fee might result in a never confirming transaction (read "
                                              "the tooltip)"));
    ui->labelCustomFeeWarning->setToolTip(
        tr("When there is less transaction volume than space in the blocks, miners as well as relaying nodes may "
           "enforce a minimum fee. Paying only this minimum fee is just fine, but be aware that this can result in "
           "a never confirming transaction once there is more demand for veltrix transactions than the network "
           "can process."));
    custom_row->addWidget(ui->labelCustomFeeWarning);
    custom_row->addStretch();
    sel->addLayout(custom_row, 2, 1);
    ui->optInRBF = new QCheckBox(tr("Enable Replace-By-Fee"), ui->frameFeeSelection);
    ui->optInRBF->setObjectName("optInRBF");
    ui->optInRBF->setToolTip(tr("With Replace-By-Fee (BIP-125) you can increase a transaction's fee after it is "
                                "sent. Without this, a higher fee may be recommended to compensate for increased "
                                "transaction delay risk."));
    sel->addWidget(ui->optInRBF, 3, 1);
    fee->addWidget(ui->frameFeeSelection);
    top->addWidget(ui->frameFee);

    // Buttons and balance.
    auto* buttons{new QHBoxLayout()};
    // Makes one button of the bottom row; the order of the calls is the order on screen.
    const auto button{[this, buttons](const char* name, const QString& text, const QString& tip,
                                      const QString& icon) {
        auto* b{new QPushButton(QIcon(icon), text, this)};
        b->setObjectName(name);
        b->setToolTip(tip);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter in an
        // input field could then press one of them, Send included.
        b->setAutoDefault(false);
        b->setDefault(false);
        buttons->addWidget(b);
        return b;
    }};
    ui->sendButton = button("sendButton", tr("S&end"), tr("Confirm the send action"), ":/icons/send");
    ui->sendButton->setMinimumWidth(150);
    ui->clearButton = button("clearButton", tr("Clear &All"), tr("Clear all fields of the form."), ":/icons/remove");
    ui->addButton = button("addButton", tr("Add &Recipient"), tr("Send to multiple recipients at once"),
                           ":/icons/add");
    ui->labelBalanceName = make_label(this, "labelBalanceName", tr("Balance:"));
    buttons->addWidget(ui->labelBalanceName);
    ui->labelBalance = make_label(this, "labelBalance", "");
    ui->labelBalance->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                              Qt::TextSelectableByMouse);
    buttons->addWidget(ui->labelBalance);
    buttons->addStretch();
    top->addLayout(buttons);

    // Connects on_buttonChooseFee_clicked and on_buttonMinimizeFee_clicked through the object
    // names of the buttons. It has to run after the children exist and are named, and renaming a
    // button or a slot breaks the link without a build error.
    QMetaObject::connectSlotsByName(this);
}

SendCoinsDialog::~SendCoinsDialog()
{
    // Reads the fee widgets through ui and so has to come before the delete. The widgets
    // themselves are children of the dialog and are destroyed later, by the base class.
    saveFeeSettings();
    delete ui;
}

// Accepts null; updateNumberOfBlocks tests the stored pointer before it does anything.
void SendCoinsDialog::setClientModel(ClientModel* _clientModel)
{
    clientModel = _clientModel;
    if (_clientModel) {
        connect(_clientModel, &ClientModel::numBlocksChanged, this, &SendCoinsDialog::updateNumberOfBlocks);
    }
}

// Attaches the wallet: passes it to the existing entries, connects its signals, fills the fee
// section and restores the saved target. With a null model, or one without an options model, only
// the pointer is stored.
void SendCoinsDialog::setModel(WalletModel* _model)
{
    model = _model;
    if (!_model || !_model->getOptionsModel()) return;

    // Covers entries made before the model was known; addEntry does the same for later ones.
    for (SendCoinsEntry* entry : entryList()) entry->setModel(_model);

    connect(_model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);
    connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::refreshBalance);
    // The summary labels hold formatted text, so a change of unit means computing them again.
    connect(_model->getOptionsModel(), &OptionsModel::displayUnitChanged, this,
            &SendCoinsDialog::coinControlUpdateLabels);
    connect(_model->getOptionsModel(), &OptionsModel::coinControlFeaturesChanged, this,
            &SendCoinsDialog::coinControlFeatureChanged);
    refreshBalance();

    ui->frameCoinControl->setVisible(_model->getOptionsModel()->getCoinControlFeatures());
    coinControlUpdateLabels();

    // Fee section.
    // Once, should a model be attached again.
    const int64_t spacing{Params().GetConsensus().nPowTargetSpacing};
    for (const int n : confTargets) {
        // On the first call the count runs from 0 to 8 and the test does not hit; on a later call
        // it is 9 at once and no row is added twice.
        if (ui->confTargetSelector->count() == static_cast<int>(confTargets.size())) break;
        // Blocks times the spacing gives seconds for the readable time: with a spacing of 600, the
        // 6-block row stands for 3600 seconds.
        ui->confTargetSelector->addItem(
            tr("%1 (%2 blocks)").arg(GUIUtil::formatNiceTimeOffset(n * spacing)).arg(n));
    }
    // Connected after the rows are in, because adding the first row to an empty combo box already
    // changes its current index and would start the slots too early.
    connect(ui->confTargetSelector, &QComboBox::currentIndexChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(ui->confTargetSelector, &QComboBox::currentIndexChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::updateFeeSectionControls);
    connect(ui->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->customFee, &VeltrixAmountField::valueChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(ui->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(ui->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    // The fee for 1000 virtual bytes equals the rate per kvB, which is the quantity the custom fee
    // field holds.
    const CAmount requiredFee{_model->wallet().getRequiredFee(1000)};
    ui->customFee->setMinimum(requiredFee);
    // readFeeSettings loaded the stored rate before a wallet was there to tell the minimum, so a
    // lower one is raised now.
    if (ui->customFee->value() < requiredFee) ui->customFee->setValue(requiredFee);
    ui->customFee->setSingleStep(requiredFee);
    updateFeeSectionControls();
    updateSmartFeeLabel();

    // saveFeeSettings does not store this choice, so it starts ticked whenever a model is
    // attached. The connections above are in place, so a change here also refreshes the fee
    // labels.
    ui->optInRBF->setCheckState(Qt::Checked);

    // Tested before the disabled private keys, because a wallet can have an external signer and no
    // private keys of its own; the other order would offer it unsigned transactions only.
    if (_model->wallet().hasExternalSigner()) {
        ui->sendButton->setText(tr("Sign on device"));
        if (_model->getOptionsModel()->hasSigner()) {
            ui->sendButton->setEnabled(true);
            ui->sendButton->setToolTip(tr("Connect your hardware wallet first."));
        } else {
            ui->sendButton->setEnabled(false);
            ui->sendButton->setToolTip(tr("Set external signer script path in Options -> Wallet"));
        }
    } else if (_model->wallet().privateKeysDisabled()) {
        ui->sendButton->setText(tr("Cr&eate Unsigned"));
        ui->sendButton->setToolTip(tr("Creates a Partially Signed Veltrix Transaction (PSBT) for use with e.g. an "
                                      "offline %1 wallet, or a PSBT-compatible hardware wallet.")
                                       .arg("Veltrix"));
    }

    QSettings settings;
    // Converts a stored slider position into a target: position 19 becomes 6 blocks.
    // readFeeSettings writes 0 when the key is absent, so 0 means there is nothing to convert.
    if (settings.value("nSmartFeeSliderPosition").toInt() != 0) {
        settings.setValue("nConfTarget", 25 - settings.value("nSmartFeeSliderPosition").toInt());
        // Removed so that the old position cannot overwrite a target saved later.
        settings.remove("nSmartFeeSliderPosition");
    }
    // A missing key also reads as 0; both cases take the wallet's own default target.
    if (settings.value("nConfTarget").toInt() == 0) {
        ui->confTargetSelector->setCurrentIndex(
            getIndexForConfTarget(static_cast<int>(_model->wallet().getConfirmTarget())));
    } else {
        // A stored target that is not in the table moves up to the next row, for instance 7 to the
        // row for 12 blocks.
        ui->confTargetSelector->setCurrentIndex(getIndexForConfTarget(settings.value("nConfTarget").toInt()));
    }
}

// Lists the entries in screen order. One that removeEntry has hidden stays in the layout until its
// deferred deletion, so callers that add up amounts have to skip hidden entries.
QList<SendCoinsEntry*> SendCoinsDialog::entryList() const
{
    QList<SendCoinsEntry*> out;
    for (int i = 0; i < ui->entries->count(); ++i) {
        // widget() is null for layout items that hold no widget, and the cast turns null and other
        // widget types into a skip.
        if (auto* entry{qobject_cast<SendCoinsEntry*>(ui->entries->itemAt(i)->widget())}) out.append(entry);
    }
    return out;
}

// ---- Send flow ----

bool SendCoinsDialog::prepareSendQuestion(QString& question_string, QString& informative_text,
                                          QString& detailed_text)
{
    // On success m_current_transaction is set, the texts are filled, and fNewRecipientAllowed
    // stays false for sendButtonClicked to restore. The failure paths after the unlock request
    // restore it here.
    QList<SendCoinsRecipient> recipients;
    bool valid{true};
    for (SendCoinsEntry* entry : entryList()) {
        // validate runs for each entry even after one has failed, but only the first bad one is
        // scrolled into view.
        if (entry->validate(model->node())) {
            recipients.append(entry->getValue());
        } else if (valid) {
            ui->scrollArea->ensureWidgetVisible(entry, 50, 50);
            valid = false;
        }
    }
    if (!valid || recipients.isEmpty()) return false;

    // Set before the unlock request, since dialogs run event loops in which a payment request
    // could arrive and change the list being sent.
    fNewRecipientAllowed = false;
    // ctx lives until this method returns: it covers prepareTransaction and is gone before the
    // confirmation dialog opens.
    WalletModel::UnlockContext ctx(model->requestUnlock());
    if (!ctx.isValid()) {
        fNewRecipientAllowed = true;
        return false;
    }

    m_current_transaction = std::make_unique<WalletModelTransaction>(recipients);
    // Read from the widgets again, because updateSmartFeeLabel may have left the shared options
    // without the custom rate.
    applyFeeChoices();
    // A copy, so that the input rule set next does not stay in the user's shared options.
    wallet::CCoinControl options{*m_coin_control};
    // With inputs picked by hand the wallet must add none of its own; with none picked it has to
    // choose them itself.
    options.m_add_inputs = !options.HasSelected();
    const WalletModel::SendResult prepare_status{model->prepareTransaction(*m_current_transaction, options)};
    // Shows nothing for Ok, so it can be called before the result is tested.
    reportSendStatus(prepare_status.status);
    if (prepare_status.status != WalletModel::Ok) {
        fNewRecipientAllowed = true;
        return false;
    }

    const VeltrixUnit unit{model->getOptionsModel()->getDisplayUnit()};
    const CAmount txFee{m_current_transaction->getTransactionFee()};
    QStringList formatted;
    // The amounts come from the prepared transaction and not from the widgets, so the user
    // confirms what was built.
    for (const SendCoinsRecipient& rcp : m_current_transaction->getRecipients()) {
        QString amount{VeltrixUnits::formatWithUnit(unit, rcp.amount)};
        if (model->isMultiwallet()) {
            // The wallet name and the label below are free text placed into an HTML string, so
            // both are escaped.
            amount = tr("%1 from wallet '%2'").arg(amount, GUIUtil::HtmlEscape(model->getWalletName()));
        }
        QString recipientElement;
        if (!rcp.label.isEmpty()) {
            recipientElement = tr("%1 to '%2'").arg(amount, GUIUtil::HtmlEscape(rcp.label));
            recipientElement.append(QString(" (%1)").arg(rcp.address));
        } else {
            recipientElement = tr("%1 to %2").arg(amount, rcp.address);
        }
        formatted.append(recipientElement);
    }

    question_string.append(tr("Do you want to create this transaction?"));
    question_string.append("<br /><span style='font-size:10pt;'>");
    if (model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner()) {
        question_string.append(tr("Please, review your transaction proposal. This will produce a Partially Signed "
                                  "Veltrix Transaction (PSBT) which you can save or copy and then sign with e.g. "
                                  "an offline %1 wallet, or a PSBT-compatible hardware wallet.")
                                   .arg("Veltrix"));
    } else if (model->getOptionsModel()->getEnablePsbtControls()) {
        question_string.append(tr("Please, review your transaction. You can create and send this transaction or "
                                  "create a Partially Signed Veltrix Transaction (PSBT), which you can save or copy "
                                  "and then sign with, e.g., an offline %1 wallet, or a PSBT-compatible hardware "
                                  "wallet.")
                                   .arg("Veltrix"));
    } else {
        question_string.append(tr("Please, review your transaction."));
    }
    // This placeholder for the recipient text is filled at the very end. Text appended until then
    // must not bring in a marker of its own, because arg replaces each occurrence of the lowest
    // number it finds.
    question_string.append("</span>%1");

    if (txFee > 0) {
        question_string.append("<hr /><b>");
        question_string.append(tr("Transaction fee"));
        question_string.append("</b>");
        // Virtual size in kvB with three significant digits: 141 bytes show as 0.141 and 1234 as
        // 1.23.
        question_string.append(
            " (" +
            QObject::tr("%1 kvB", "PSBT transaction creation")
                .arg(static_cast<double>(m_current_transaction->getVirtualSize()) / 1000, 0, 'g', 3) +
            "): ");
        question_string.append("<span style='color:#aa0000; font-weight:bold;'>");
        question_string.append(VeltrixUnits::formatHtmlWithUnit(unit, txFee));
        question_string.append("</span><br />");
        question_string.append("<span style='font-size:10pt; font-weight:normal;'>");
        if (ui->optInRBF->isChecked()) {
            question_string.append(tr("You can increase the fee later (signals Replace-By-Fee, BIP-125)."));
        } else {
            question_string.append(tr("Not signalling Replace-By-Fee, BIP-125."));
        }
        question_string.append("</span>");
    }

    question_string.append("<hr />");
    // The total is what leaves with the payment: the recipients' amounts plus the fee.
    const CAmount totalAmount{m_current_transaction->getTotalTransactionAmount() + txFee};
    QStringList alternativeUnits;
    for (const VeltrixUnit u : VeltrixUnits::availableUnits()) {
        // The unit in use already heads the line, so only the others go into the bracket.
        if (u != unit) alternativeUnits.append(VeltrixUnits::formatHtmlWithUnit(u, totalAmount));
    }
    question_string.append(QString("<b>%1</b>: <b>%2</b>")
                               .arg(tr("Total Amount"))
                               .arg(VeltrixUnits::formatHtmlWithUnit(unit, totalAmount)));
    question_string.append(QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                               .arg(alternativeUnits.join(" " + tr("or") + " ")));

    // Several recipients go into the details text and the placeholder is replaced by nothing; a
    // single one is written straight into the question.
    if (formatted.size() > 1) {
        question_string = question_string.arg("");
        informative_text = tr("To review recipient list click \"Show Details…\"");
        detailed_text = formatted.join("\n\n");
    } else if (formatted.size() == 1) {
        question_string = question_string.arg("<br /><br />" + formatted.at(0));
    }
    return true;
}

// Builds a PSBT from the prepared transaction without signing it, and leaves the stripped
// transaction in mtx for the caller. m_current_transaction must be set.
PartiallySignedTransaction SendCoinsDialog::unsignedPsbt(CMutableTransaction& mtx)
{
    mtx = CMutableTransaction{*m_current_transaction->getTransaction()};
    // The transaction inside a new PSBT has to be unsigned, so scripts and witnesses the wallet
    // may have put into the inputs are removed first.
    for (CTxIn& txin : mtx.vin) {
        txin.scriptSig.clear();
        txin.scriptWitness.stack.clear();
    }
    PartiallySignedTransaction psbtx{mtx};
    bool complete{false};
    // A transaction the wallet has just built fills without error and is
    // not complete without its signatures.
    const auto err{model->wallet().fillPSBT(std::nullopt, /*sign=*/false, /*bip32derivs=*/true,
                                            /*n_signed=*/nullptr, psbtx, complete)};
    assert(!complete);
    assert(!err);
    return psbtx;
}

// Runs one send from validation to the end. A declined confirmation or a failed signing leaves the
// entries as they are for another try; the other outcomes empty the form.
void SendCoinsDialog::sendButtonClicked([[maybe_unused]] bool checked)
{
    if (!model || !model->getOptionsModel()) return;

    QString question_string, informative_text, detailed_text;
    if (!prepareSendQuestion(question_string, informative_text, detailed_text)) return;
    assert(m_current_transaction);

    const QString confirmation{tr("Confirm send coins")};
    // False for a wallet that has neither private keys nor an external signer: it can only produce
    // an unsigned transaction.
    const bool enable_send{!model->wallet().privateKeysDisabled() || model->wallet().hasExternalSigner()};
    const bool always_show_unsigned{model->getOptionsModel()->getEnablePsbtControls()};
    auto* confirmationDialog{new SendConfirmationDialog(confirmation, question_string, informative_text,
                                                        detailed_text, SEND_CONFIRM_DELAY, enable_send,
                                                        always_show_unsigned, this)};
    // The dialog is freed once exec returns, so only its result may be used afterwards, not the
    // pointer.
    confirmationDialog->setAttribute(Qt::WA_DeleteOnClose);
    const auto retval{static_cast<QMessageBox::StandardButton>(confirmationDialog->exec())};

    // Covers Cancel and closing the window. Pasted recipients are let in again before leaving.
    if (retval != QMessageBox::Yes && retval != QMessageBox::Save) {
        fNewRecipientAllowed = true;
        return;
    }

    bool send_failure{false};
    // Save is the answer that asks for the unsigned transaction; nothing is broadcast on this
    // path.
    if (retval == QMessageBox::Save) {
        CMutableTransaction mtx;
        const PartiallySignedTransaction psbtx{unsignedPsbt(mtx)};
        showUnsignedTransaction(psbtx);
    } else {
        // The same condition as enable_send: a wallet that cannot sign must not arrive here with
        // Yes.
        assert(!model->wallet().privateKeysDisabled() || model->wallet().hasExternalSigner());
        bool broadcast{true};
        if (model->wallet().hasExternalSigner()) {
            CMutableTransaction mtx;
            PartiallySignedTransaction psbtx{unsignedPsbt(mtx)};
            bool complete{false};
            // Three outcomes: a failure keeps the form and sends nothing, a complete signature
            // goes on to the broadcast, and a partial one is handed out as a PSBT, after which the
            // form is emptied as after a send.
            if (!signOnExternalSigner(psbtx, mtx, complete)) {
                send_failure = true;
                broadcast = false;
            } else if (complete) {
                // The device's signatures exist only in mtx, so it has to replace the wallet's
                // transaction before sendCoins reads it.
                m_current_transaction->setTransaction(std::make_shared<const CTransaction>(std::move(mtx)));
            } else {
                showUnsignedTransaction(psbtx);
                broadcast = false;
            }
        }
        if (broadcast) {
            model->sendCoins(*m_current_transaction);
            // Has to come before accept, which clears the form and with it m_current_transaction,
            // the source of this hash.
            Q_EMIT coinsSent(m_current_transaction->getTransaction()->GetHash().ToUint256());
        }
    }
    if (!send_failure) {
        accept();
        m_coin_control->UnselectAll();
        coinControlUpdateLabels();
    }
    // Reached by success and signing failure alike: recipients can be pasted again and the
    // prepared transaction is dropped.
    fNewRecipientAllowed = true;
    m_current_transaction.reset();
}

// Lets the wallet's external signer fill psbtx. False means that the failure has already been
// reported. True with complete false means that signatures are still missing; only when complete
// is true does mtx hold the final transaction.
bool SendCoinsDialog::signOnExternalSigner(PartiallySignedTransaction& psbtx, CMutableTransaction& mtx,
                                           bool& complete)
{
    std::optional<common::PSBTError> err;
    try {
        err = model->wallet().fillPSBT(std::nullopt, /*sign=*/true, /*bip32derivs=*/true, /*n_signed=*/nullptr,
                                       psbtx, complete);
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Sign failed"), e.what());
        return false;
    }
    // The two signer errors get a text of their own; what remains is logged and reported as a
    // failed creation.
    if (err == common::PSBTError::ExternalSignerNotFound) {
        const QString msg{tr("External signer not found")};
        QMessageBox::critical(nullptr, msg, msg);
        return false;
    }
    if (err == common::PSBTError::ExternalSignerFailed) {
        const QString msg{tr("External signer failure")};
        QMessageBox::critical(nullptr, msg, msg);
        return false;
    }
    if (err) {
        qWarning() << "Failed to sign PSBT";
        reportSendStatus(WalletModel::CreationFailed);
        return false;
    }
    // Replaces the flag set by fillPSBT: what counts for the caller is whether the inputs could be
    // finalized and a transaction extracted into mtx.
    complete = FinalizeAndExtractPSBT(psbtx, mtx);
    return true;
}

// Joins a name and an amount for each recipient, with the address standing in for an empty label.
// Labels "Ann" and "Bo/b" give Ann-AMOUNT - Bo_b-AMOUNT.psbt, where AMOUNT is the formatted value
// with its unit.
QString SendCoinsDialog::suggestedPsbtFileName(const QList<SendCoinsRecipient>& recipients, VeltrixUnit unit)
{
    QString name;
    bool first{true};
    for (const SendCoinsRecipient& rcp : recipients) {
        if (!first) name.append(" - ");
        first = false;
        const QString& who{rcp.label.isEmpty() ? rcp.address : rcp.label};
        name.append(SafeFileNamePart(who));
        name.append("-");
        name.append(SafeFileNamePart(VeltrixUnits::formatWithUnit(unit, rcp.amount)));
    }
    // A leading dot would make the file hidden on Unix systems, so "..x" becomes "x"; dots further
    // on, as in amounts, stay.
    qsizetype dots{0};
    while (dots < name.size() && name[dots] == '.') ++dots;
    name.remove(0, dots);
    // Added after the dots are trimmed, so that the dot of the extension cannot be among those
    // removed.
    name.append(".psbt");
    return name;
}

// Copies the PSBT to the clipboard first and then offers a file. m_current_transaction must still
// be set, since the suggested file name comes from its recipients.
void SendCoinsDialog::showUnsignedTransaction(const PartiallySignedTransaction& psbtx)
{
    DataStream ssTx;
    ssTx << psbtx;
    // The clipboard gets the Base64 text form, the file below the raw bytes of the same stream.
    GUIUtil::setClipboard(QString::fromStdString(
        EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ssTx.data()), ssTx.size()})));
    QMessageBox msgBox(this);
    msgBox.setText(QObject::tr("Unsigned Transaction", "PSBT copied"));
    msgBox.setInformativeText(tr("The PSBT has been copied to the clipboard. You can also save it."));
    msgBox.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    msgBox.setDefaultButton(QMessageBox::Discard);
    msgBox.setObjectName("psbt_copied_message");
    // Without Save the method ends here, and the clipboard copy remains the result.
    if (msgBox.exec() != QMessageBox::Save) return;

    const QString selectedFilter;
    const QString fileNameSuggestion{
        suggestedPsbtFileName(m_current_transaction->getRecipients(), model->getOptionsModel()->getDisplayUnit())};
    const QString filename{GUIUtil::getSaveFileName(this, tr("Save Transaction Data"), fileNameSuggestion,
                                                    tr("Partially Signed Transaction (Binary)") + QLatin1String(" (*.psbt)"),
                                                    nullptr)};
    // An empty name means that the file dialog was cancelled, which is no error and gets no
    // message.
    if (filename.isEmpty()) return;
    // Binary mode keeps Windows from rewriting newline bytes inside the data, and trunc replaces
    // the content of an existing file.
    std::ofstream out{GUIUtil::QStringToPath(filename), std::ofstream::out | std::ofstream::binary |
                                                          std::ofstream::trunc};
    bool ok{out.is_open()};
    if (ok) {
        out.write(reinterpret_cast<const char*>(ssTx.data()), static_cast<std::streamsize>(ssTx.size()));
        // Checked twice: written bytes may still sit in the stream's buffer, and a full disk can
        // then show up only when close flushes them.
        ok = out.good();
        out.close();
        ok = ok && !out.fail();
    }
    if (!ok) {
        Q_EMIT message(tr("PSBT save error"), tr("Unable to write the PSBT to %1.").arg(filename),
                       UIInterface::MSG_ERROR);
        return;
    }
    Q_EMIT message(tr("PSBT saved"), tr("PSBT saved to disk"), UIInterface::MSG_INFORMATION);
}

// Turns a status into a message for the user. Statuses without a case, Ok among them, end in
// default and emit nothing. Only a failed creation is shown as an error, the others as warnings.
void SendCoinsDialog::reportSendStatus(int status)
{
    QString text;
    unsigned int style{UIInterface::MSG_WARNING};
    switch (status) {
    case WalletModel::BadAmount:
        text = tr("The amount to pay must be larger than 0.");
        break;
    case WalletModel::BadAddress:
        text = tr("The recipient address is not valid. Please recheck.");
        break;
    case WalletModel::ExceedsBalance:
        text = tr("The amount exceeds your balance.");
        break;
    case WalletModel::RepeatedAddress:
        text = tr("Duplicate address found: addresses should only be used once each.");
        break;
    case WalletModel::CreationFailed:
        text = tr("Transaction creation failed!");
        style = UIInterface::MSG_ERROR;
        break;
    case WalletModel::FeeTooHigh:
        text = tr("A fee higher than %1 is considered an absurdly high fee.")
                   .arg(VeltrixUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(),
                                                     model->wallet().getDefaultMaxTxFee()));
        break;
    default:
        return;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}

// ---- Entries ----

void SendCoinsDialog::clear()
{
    // Puts the form back to one blank entry and no selected coins. The fee choices stay as they
    // are.
    m_current_transaction.reset();
    m_coin_control->UnselectAll();
    // If the box was ticked, this runs coinControlChangeChecked, which drops the custom change
    // destination and disables the address field.
    ui->checkBoxCoinControlChange->setChecked(false);
    ui->lineEditCoinControlChange->clear();
    coinControlUpdateLabels();
    while (ui->entries->count()) {
        // takeAt hands over the layout item, which therefore has to be deleted here. The entry
        // itself is deleted later from the event loop, in case one of its own signals led to this
        // call.
        QLayoutItem* item{ui->entries->takeAt(0)};
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    addEntry();
    updateTabsAndLabels();
}

// Escape ends up here in a QDialog. The base class is not called, so the form is emptied but the
// dialog stays open.
void SendCoinsDialog::reject() { clear(); }

// Called after a finished send; like reject it clears the form and does not close it.
void SendCoinsDialog::accept() { clear(); }

// Appends a blank entry, connects it to the dialog, gives it the focus and scrolls down to it.
// Returns it so that setAddress and pasteEntry can fill it.
SendCoinsEntry* SendCoinsDialog::addEntry()
{
    auto* entry{new SendCoinsEntry(platformStyle, this)};
    entry->setModel(model);
    ui->entries->addWidget(entry);
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this, &SendCoinsDialog::useAvailableBalance);
    // A changed amount or fee option alters the coin control summary, so both signals lead to the
    // same update.
    connect(entry, &SendCoinsEntry::payAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    entry->clear();
    entry->setFocus();
    ui->scrollAreaWidgetContents->resize(ui->scrollAreaWidgetContents->sizeHint());

    // After the scroll area has taken the new size.
    QMetaObject::invokeMethod(
        ui->scrollArea,
        [this] {
            // The scroll area is the context object of this queued call, so Qt drops the call if
            // the area is destroyed first.
            if (QScrollBar* bar{ui->scrollArea->verticalScrollBar()}) bar->setValue(bar->maximum());
        },
        Qt::QueuedConnection);

    updateTabsAndLabels();
    return entry;
}

// To be run after the list of entries changes: the tab chain and the summed amounts both depend on
// it.
void SendCoinsDialog::updateTabsAndLabels()
{
    arrangeTabOrder(nullptr);
    coinControlUpdateLabels();
}

// Hides the entry at once and deletes it later. Hidden, it no longer counts in the amount sums,
// although the layout still contains it.
void SendCoinsDialog::removeEntry(SendCoinsEntry* entry)
{
    entry->hide();
    // The count still includes the entry being removed, so 1 means it is the last one and a blank
    // entry has to take its place.
    if (ui->entries->count() == 1) addEntry();
    // Deferred because the entry is the sender of the signal being handled.
    entry->deleteLater();
    updateTabsAndLabels();
}

// Threads the focus through the entries from top to bottom, each one receiving the widget that
// precedes it, then through Send, Clear and Add. Returns the last widget so that a caller can
// continue the chain.
QWidget* SendCoinsDialog::arrangeTabOrder(QWidget* prev)
{
    for (SendCoinsEntry* entry : entryList()) prev = entry->setupTabChain(prev);
    QWidget::setTabOrder(prev, ui->sendButton);
    QWidget::setTabOrder(ui->sendButton, ui->clearButton);
    QWidget::setTabOrder(ui->clearButton, ui->addButton);
    return ui->addButton;
}

void SendCoinsDialog::setAddress(const QString& address)
{
    SendCoinsEntry* entry{nullptr};
    const QList<SendCoinsEntry*> list{entryList()};
    // A lone blank entry is filled in place. With two or more entries a new one is added, even if
    // some of them are blank.
    if (list.size() == 1 && list.first()->isClear()) entry = list.first();
    if (!entry) entry = addEntry();
    entry->setAddress(address);
}

void SendCoinsDialog::pasteEntry(const SendCoinsRecipient& rv)
{
    // Ignores the recipient without a message while a send is in progress.
    if (!fNewRecipientAllowed) return;
    SendCoinsEntry* entry{nullptr};
    const QList<SendCoinsEntry*> list{entryList()};
    if (list.size() == 1 && list.first()->isClear()) entry = list.first();
    if (!entry) entry = addEntry();
    entry->setValue(rv);
    updateTabsAndLabels();
}

// The result is true whatever pasteEntry does, also when it ignores the request during a send.
bool SendCoinsDialog::handlePaymentRequest(const SendCoinsRecipient& rv)
{
    pasteEntry(rv);
    return true;
}

// Shows the balance in the chosen display unit; without a model and its options there is no unit
// to format with, so nothing changes.
void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances)
{
    if (!model || !model->getOptionsModel()) return;
    if (model->wallet().hasExternalSigner()) ui->labelBalanceName->setText(tr("External balance:"));
    ui->labelBalance->setText(
        VeltrixUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), balances.balance));
}

// Repeats everything that depends on the display unit: the balance, the custom fee field and the
// fee texts. Expects a model with an options model, which setModel checks before calling or
// connecting it.
void SendCoinsDialog::refreshBalance()
{
    setBalance(model->getCachedBalance());
    ui->customFee->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
    updateSmartFeeLabel();
}

// Gives one entry what the others leave over: with 10 available and 3 and 2 in the other entries,
// it gets 5. If inputs were picked by hand, the wallet is asked about those alone.
void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry)
{
    wallet::CCoinControl options{*m_coin_control};
    options.m_add_inputs = !options.HasSelected();
    CAmount amount{model->getAvailableBalance(&options)};
    for (SendCoinsEntry* e : entryList()) {
        // Skips entries that are waiting for deletion, whose amounts would otherwise still be
        // taken off.
        if (e != entry && !e->isHidden()) amount -= e->getValue().amount;
    }
    if (amount > 0) {
        // The entry takes the whole rest, so nothing is left to pay the fee with; it has to come
        // out of the amount.
        entry->checkSubtractFeeFromAmount();
        entry->setAmount(amount);
    } else {
        entry->setAmount(0);
    }
}

// ---- Coin control section ----

void SendCoinsDialog::coinControlUpdateLabels()
{
    // The constructor gets here through addEntry before a model is set, so this test must stay in
    // front.
    if (!model || !model->getOptionsModel()) return;
    applyFeeChoices();
    // Both fields are static members of CoinControlDialog and keep their values between calls, so
    // they are rebuilt from the visible entries each time.
    CoinControlDialog::recipientAmounts.clear();
    CoinControlDialog::fRecipientPaysFee = false;
    for (SendCoinsEntry* entry : entryList()) {
        if (entry->isHidden()) continue;
        const SendCoinsRecipient rcp{entry->getValue()};
        CoinControlDialog::recipientAmounts.append(rcp.amount);
        // One entry that pays the fee from its amount is enough to set the flag for the whole
        // transaction.
        if (rcp.subtractFeeFromAmount) CoinControlDialog::fRecipientPaysFee = true;
    }
    // The summary describes inputs picked by hand; without such inputs a note that the selection
    // is automatic takes its place.
    if (m_coin_control->HasSelected()) {
        try {
            CoinControlDialog::updateSummaryLabels(*m_coin_control, model, this);
        } catch (const std::runtime_error& e) {
            // An input the estimate cannot size: the labels stay as they were.
            LogWarning("Coin control summary not updated: %s\n", e.what());
        }
        ui->labelCoinControlAutomaticallySelected->hide();
        ui->widgetCoinControl->show();
    } else {
        ui->labelCoinControlAutomaticallySelected->show();
        ui->widgetCoinControl->hide();
        ui->labelCoinControlInsuffFunds->hide();
    }
}

void SendCoinsDialog::coinControlFeatureChanged(bool checked)
{
    ui->frameCoinControl->setVisible(checked);
    // Switching the feature off discards the whole option set, so that picked coins or a change
    // address the user can no longer see do not affect the next send. The fee choices lost with it
    // are restored by the update below, which calls applyFeeChoices.
    if (!checked && model) m_coin_control = std::make_unique<wallet::CCoinControl>();
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked()
{
    auto* dlg{new CoinControlDialog(*m_coin_control, model, platformStyle)};
    // QDialog emits finished for accept and reject alike, so the labels are refreshed however the
    // window is closed.
    connect(dlg, &QDialog::finished, this, &SendCoinsDialog::coinControlUpdateLabels);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

// Unticking drops the destination but leaves the typed text. Ticking again checks that text anew,
// which can bring up the question about a foreign address once more.
void SendCoinsDialog::coinControlChangeChecked(int state)
{
    if (state == Qt::Unchecked) {
        m_coin_control->m_change_destination = CNoDestination();
        ui->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(ui->lineEditCoinControlChange->text());
    }
    ui->lineEditCoinControlChange->setEnabled(state == Qt::Checked);
}

void SendCoinsDialog::coinControlChangeEdited(const QString& text)
{
    if (!model || !model->getAddressTableModel()) return;
    // Cleared before the new text is judged, so a half-typed or invalid address does not leave the
    // previous destination in force.
    m_coin_control->m_change_destination = CNoDestination();
    // Red is the default for the warnings below; the branches for a good address and for a
    // cancelled question switch back to black.
    ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:red;}");
    const CTxDestination dest{DecodeDestination(text.toStdString())};
    if (text.isEmpty()) {
        ui->labelCoinControlChangeLabel->setText("");
    } else if (!IsValidDestination(dest)) {
        ui->labelCoinControlChangeLabel->setText(tr("Warning: Invalid Veltrix address"));
    } else if (!model->wallet().isSpendable(dest)) {
        ui->labelCoinControlChangeLabel->setText(tr("Warning: Unknown change address"));
        // Change sent to an address outside this wallet is out of its control, so the user has to
        // agree explicitly, and Cancel is the default button.
        const QMessageBox::StandardButton btnRetVal{QMessageBox::question(
            this, tr("Confirm custom change address"),
            tr("The address you selected for change is not part of this wallet. Any or all funds in your wallet may "
               "be sent to this address. Are you sure?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
        if (btnRetVal == QMessageBox::Yes) {
            // The red warning stays visible although the address was accepted.
            m_coin_control->m_change_destination = dest;
        } else {
            // setText does not emit textEdited, so this slot is not entered again.
            ui->lineEditCoinControlChange->setText("");
            ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
            ui->labelCoinControlChangeLabel->setText("");
        }
    } else {
        ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
        const QString associatedLabel{model->getAddressTableModel()->labelForAddress(text)};
        ui->labelCoinControlChangeLabel->setText(associatedLabel.isEmpty() ? tr("(no label)") : associatedLabel);
        m_coin_control->m_change_destination = dest;
    }
}

// The quantity is a bare number without a unit and is copied whole.
void SendCoinsDialog::coinControlClipboardQuantity() { GUIUtil::setClipboard(ui->labelCoinControlQuantity->text()); }

void SendCoinsDialog::coinControlClipboardAmount()
{
    const QString text{ui->labelCoinControlAmount->text()};
    // Keeps what stands before the first space: "1.25 VTR" gives "1.25". Without a space indexOf
    // returns -1, and left then returns the whole text.
    GUIUtil::setClipboard(text.left(text.indexOf(" ")));
}

void SendCoinsDialog::coinControlClipboardFee()
{
    const QString text{ui->labelCoinControlFee->text()};
    // Cuts off the unit and then removes the sign that marks an estimate.
    GUIUtil::setClipboard(text.left(text.indexOf(" ")).replace(kApprox, ""));
}

void SendCoinsDialog::coinControlClipboardAfterFee()
{
    const QString text{ui->labelCoinControlAfterFee->text()};
    GUIUtil::setClipboard(text.left(text.indexOf(" ")).replace(kApprox, ""));
}

void SendCoinsDialog::coinControlClipboardBytes()
{
    // The size has no unit behind it, so only the estimate sign is removed.
    GUIUtil::setClipboard(ui->labelCoinControlBytes->text().replace(kApprox, ""));
}

void SendCoinsDialog::coinControlClipboardChange()
{
    const QString text{ui->labelCoinControlChange->text()};
    GUIUtil::setClipboard(text.left(text.indexOf(" ")).replace(kApprox, ""));
}

// ---- Fee section ----

void SendCoinsDialog::readFeeSettings()
{
    QSettings settings;
    // Fills in missing keys with defaults first, so that the code below and setModel find defined
    // values.
    if (!settings.contains("fFeeSectionMinimized")) settings.setValue("fFeeSectionMinimized", true);
    // Settings that hold a positive fee but no radio choice select the custom fee, so that the
    // stored rate takes effect.
    if (!settings.contains("nFeeRadio") && settings.contains("nTransactionFee") &&
        settings.value("nTransactionFee").toLongLong() > 0) {
        settings.setValue("nFeeRadio", 1);
    }
    if (!settings.contains("nFeeRadio")) settings.setValue("nFeeRadio", 0);
    if (!settings.contains("nSmartFeeSliderPosition")) settings.setValue("nSmartFeeSliderPosition", 0);
    // In the group, not only numbered: its checked id is what is saved and
    // its clicks drive the fee controls.
    ui->groupFee->addButton(ui->radioSmartFee, 0);
    ui->groupFee->addButton(ui->radioCustomFee, 1);
    // Clamped because button() returns null for an unknown id: a stored 5 selects 1, the custom
    // fee, and -1 selects 0.
    ui->groupFee->button(std::max(0, std::min(1, settings.value("nFeeRadio").toInt())))->setChecked(true);
    ui->customFee->setAllowEmpty(false);
    ui->customFee->setValue(settings.value("nTransactionFee").toLongLong());
    setFeeSectionMinimized(settings.value("fFeeSectionMinimized").toBool());
}

void SendCoinsDialog::saveFeeSettings()
{
    QSettings settings;
    settings.setValue("fFeeSectionMinimized", fFeeMinimized);
    settings.setValue("nFeeRadio", ui->groupFee->checkedId());
    // Stores the target in blocks and not the row, so the setting keeps its meaning if the table
    // changes.
    settings.setValue("nConfTarget", getConfTargetForIndex(ui->confTargetSelector->currentIndex()));
    // The cast is for QVariant, which takes qint64 but on some platforms has no unambiguous
    // conversion from the type behind CAmount.
    settings.setValue("nTransactionFee", static_cast<qint64>(ui->customFee->value()));
}

// Copies the fee widgets into m_coin_control. Without a fixed rate the wallet derives one from the
// target; a custom rate overrides it. The target and the replaceable flag are copied in both
// cases.
void SendCoinsDialog::applyFeeChoices()
{
    if (ui->radioCustomFee->isChecked()) {
        m_coin_control->m_fee_rate = CFeeRate(ui->customFee->value());
    } else {
        m_coin_control->m_fee_rate.reset();
    }
    m_coin_control->m_conf_target = getConfTargetForIndex(ui->confTargetSelector->currentIndex());
    m_coin_control->m_replaceable = ui->optInRBF->isChecked();
}

void SendCoinsDialog::updateSmartFeeLabel()
{
    if (!model || !model->getOptionsModel()) return;
    applyFeeChoices();
    // The label shows the recommended rate even while the custom one is chosen, so that rate must
    // not reach the wallet here. It stays unset afterwards; prepareSendQuestion calls
    // applyFeeChoices again before it builds a transaction.
    m_coin_control->m_fee_rate.reset();
    int returned_target{0};
    FeeReason reason{FeeReason::NONE};
    // Asks for 1000 bytes to get a rate per kvB. The wallet also reports the target it used, which
    // can differ from the chosen one and is the number shown below.
    const CFeeRate feeRate{model->wallet().getMinimumFee(1000, *m_coin_control, &returned_target, &reason)};
    ui->labelSmartFee->setText(
        tr("%1/kvB").arg(VeltrixUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(),
                                                       feeRate.GetFeePerKvB())));
    // The rate then comes from a configured fallback and not from an estimate, so a warning
    // replaces the number of blocks.
    if (reason == FeeReason::FALLBACK) {
        ui->labelSmartFee2->show();
        ui->labelFeeEstimation->setText("");
        ui->fallbackFeeWarningLabel->setVisible(true);
        // From the theme's text colour, which the label's parent still has:
        // the label's own is the warning colour of the last refresh.
        const QWidget* theme{ui->fallbackFeeWarningLabel->parentWidget()};
        const int lightness{theme->palette().color(QPalette::WindowText).lightness()};
        // Adapts an orange tone to the theme: black text (lightness 0) gives 255, 176, 48 and
        // white text (255) gives 204, 91, 30, so each channel stays within its range.
        const QColor warning_colour(255 - (lightness / 5), 176 - (lightness / 3), 48 - (lightness / 14));
        ui->fallbackFeeWarningLabel->setStyleSheet("QLabel { color: " + warning_colour.name() + "; }");
        ui->fallbackFeeWarningLabel->setIndent(
            GUIUtil::TextWidth(QFontMetrics(ui->fallbackFeeWarningLabel->font()), "x"));
    } else {
        ui->labelSmartFee2->hide();
        ui->labelFeeEstimation->setText(
            tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        ui->fallbackFeeWarningLabel->setVisible(false);
    }
    // Has to follow the new label text, which the collapsed view copies.
    refreshMinimizedFeeText();
}

// Sets the one-line rate shown while the section is collapsed: the recommended rate as already
// formatted, or the value of the custom field.
void SendCoinsDialog::refreshMinimizedFeeText()
{
    if (!model || !model->getOptionsModel()) return;
    if (ui->radioSmartFee->isChecked()) {
        ui->labelFeeMinimized->setText(ui->labelSmartFee->text());
    } else {
        ui->labelFeeMinimized->setText(tr("%1/kvB").arg(
            VeltrixUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), ui->customFee->value())));
    }
}

// Enables the controls of the chosen mode and greys out the others. Their values are left alone,
// so switching back brings the earlier choice into force again.
void SendCoinsDialog::updateFeeSectionControls()
{
    const bool smart{ui->radioSmartFee->isChecked()};
    ui->confTargetSelector->setEnabled(smart);
    ui->labelSmartFee->setEnabled(smart);
    ui->labelSmartFee2->setEnabled(smart);
    ui->labelSmartFee3->setEnabled(smart);
    ui->labelFeeEstimation->setEnabled(smart);
    ui->labelCustomFeeWarning->setEnabled(!smart);
    ui->labelCustomPerKilobyte->setEnabled(!smart);
    ui->customFee->setEnabled(!smart);
}

// Switches between the one-line view and the full selection. fFeeMinimized remembers the state for
// saveFeeSettings.
void SendCoinsDialog::setFeeSectionMinimized(bool fMinimize)
{
    ui->labelFeeMinimized->setVisible(fMinimize);
    ui->buttonChooseFee->setVisible(fMinimize);
    ui->buttonMinimizeFee->setVisible(!fMinimize);
    ui->frameFeeSelection->setVisible(!fMinimize);
    ui->horizontalLayoutSmartFee->setContentsMargins(0, (fMinimize ? 0 : 6), 0, 0);
    fFeeMinimized = fMinimize;
}

// Has no connect call of its own; connectSlotsByName finds it by its name.
void SendCoinsDialog::on_buttonChooseFee_clicked() { setFeeSectionMinimized(false); }

void SendCoinsDialog::on_buttonMinimizeFee_clicked()
{
    // The custom rate may have been edited while the section was open, so the text is brought up
    // to date before it is shown.
    refreshMinimizedFeeText();
    setFeeSectionMinimized(true);
}

void SendCoinsDialog::updateNumberOfBlocks([[maybe_unused]] int count, [[maybe_unused]] const QDateTime& blockDate,
                                           [[maybe_unused]] double nVerificationProgress,
                                           [[maybe_unused]] SyncType synctype, SynchronizationState sync_state)
{
    // New blocks can change the estimate. Reports from before POST_INIT are skipped, so the wallet
    // is not asked for a fee again and again while the node is still catching up.
    if (clientModel && sync_state == SynchronizationState::POST_INIT) updateSmartFeeLabel();
}
