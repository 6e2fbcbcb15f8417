#include <qt/sendcoinsentry.h>

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/veltrixamountfield.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSize>
#include <QToolButton>

SendCoinsEntry::SendCoinsEntry(const PlatformStyle* _platformStyle, QWidget* parent)
    : QWidget(parent), ui{new Ui::SendCoinsEntry}, platformStyle{_platformStyle}
{
    setupForm();
    setIcons();
    if (platformStyle->getUseExtraSpacing()) ui->payToLayout->setSpacing(4);
    GUIUtil::setupAddressWidget(ui->payTo, this);

    connect(ui->payAmount, &VeltrixAmountField::valueChanged, this, &SendCoinsEntry::payAmountChanged);
    connect(ui->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this,
            &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(ui->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->useAvailableBalanceButton, &QPushButton::clicked, this, &SendCoinsEntry::useAvailableBalanceClicked);
}

SendCoinsEntry::~SendCoinsEntry() { delete ui; }

void SendCoinsEntry::setupForm()
{
    setObjectName("SendCoinsEntry");
    ui->gridLayout = new QGridLayout(this);
    ui->gridLayout->setObjectName("gridLayout");

    const auto row_label{[this](const char* name, const QString& text, int row) {
        auto* label{new QLabel(text, this)};
        label->setObjectName(name);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        ui->gridLayout->addWidget(label, row, 0);
        return label;
    }};
    const auto tool_button{[this](const char* name, const QString& tip) {
        auto* button{new QToolButton(this)};
        button->setObjectName(name);
        button->setToolTip(tip);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setIconSize(QSize(22, 22));
        ui->payToLayout->addWidget(button);
        return button;
    }};

    ui->payToLabel = row_label("payToLabel", tr("Pay &To:"), 0);
    ui->payToLayout = new QHBoxLayout();
    ui->payToLayout->setObjectName("payToLayout");
    ui->payToLayout->setSpacing(0);
    ui->payTo = new QValidatedLineEdit(this);
    ui->payTo->setObjectName("payTo");
    ui->payTo->setToolTip(tr("The Veltrix address to send the payment to"));
    ui->payToLayout->addWidget(ui->payTo);
    ui->addressBookButton = tool_button("addressBookButton", tr("Choose previously used address"));
    ui->addressBookButton->setShortcut(QKeySequence(tr("Alt+A")));
    ui->pasteButton = tool_button("pasteButton", tr("Paste address from clipboard"));
    ui->pasteButton->setShortcut(QKeySequence(tr("Alt+P")));
    ui->deleteButton = tool_button("deleteButton", tr("Remove this entry"));
    ui->gridLayout->addLayout(ui->payToLayout, 0, 1);
    ui->payToLabel->setBuddy(ui->payTo);

    ui->labellLabel = row_label("labellLabel", tr("&Label:"), 1);
    ui->addAsLabel = new QLineEdit(this);
    ui->addAsLabel->setObjectName("addAsLabel");
    const QString label_tip{tr("Enter a label for this address to add it to the list of used addresses")};
    ui->addAsLabel->setToolTip(label_tip);
    ui->addAsLabel->setPlaceholderText(label_tip);
    ui->gridLayout->addWidget(ui->addAsLabel, 1, 1);
    ui->labellLabel->setBuddy(ui->addAsLabel);

    ui->amountLabel = row_label("amountLabel", tr("A&mount:"), 2);
    ui->horizontalLayoutAmount = new QHBoxLayout();
    ui->horizontalLayoutAmount->setObjectName("horizontalLayoutAmount");
    ui->payAmount = new VeltrixAmountField(this);
    ui->payAmount->setObjectName("payAmount");
    ui->payAmount->setToolTip(tr("The amount to send in the selected unit"));
    ui->horizontalLayoutAmount->addWidget(ui->payAmount);
    ui->checkboxSubtractFeeFromAmount = new QCheckBox(tr("S&ubtract fee from amount"), this);
    ui->checkboxSubtractFeeFromAmount->setObjectName("checkboxSubtractFeeFromAmount");
    ui->checkboxSubtractFeeFromAmount->setToolTip(
        tr("The fee will be deducted from the amount being sent. The recipient will receive less veltrixs than you "
           "enter in the amount field. If multiple recipients are selected, the fee is split equally."));
    ui->horizontalLayoutAmount->addWidget(ui->checkboxSubtractFeeFromAmount);
    ui->useAvailableBalanceButton = new QPushButton(tr("Use available balance"), this);
    ui->useAvailableBalanceButton->setObjectName("useAvailableBalanceButton");
    ui->horizontalLayoutAmount->addWidget(ui->useAvailableBalanceButton);
    ui->gridLayout->addLayout(ui->horizontalLayoutAmount, 2, 1);
    ui->amountLabel->setBuddy(ui->payAmount);

    ui->messageLabel = row_label("messageLabel", tr("Message:"), 3);
    ui->messageTextLabel = new QLabel(this);
    ui->messageTextLabel->setObjectName("messageTextLabel");
    ui->messageTextLabel->setTextFormat(Qt::PlainText);
    ui->messageTextLabel->setToolTip(
        tr("A message that was attached to the vtr: URI which will be stored with the transaction for your "
           "reference. Note: This message will not be sent over the Veltrix network."));
    ui->gridLayout->addWidget(ui->messageTextLabel, 3, 1);

    ui->line = new QFrame(this);
    ui->line->setObjectName("line");
    ui->line->setFrameShape(QFrame::HLine);
    ui->line->setFrameShadow(QFrame::Sunken);
    ui->gridLayout->addWidget(ui->line, 4, 0, 1, 2);

    // As a generated form does last: the on_<object>_<signal> slots.
    QMetaObject::connectSlotsByName(this);
}

void SendCoinsEntry::setIcons()
{
    ui->addressBookButton->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->pasteButton->setIcon(platformStyle->SingleColorIcon(":/icons/editpaste"));
    ui->deleteButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
}

void SendCoinsEntry::on_pasteButton_clicked()
{
    // The clipboard proper: a mere selection elsewhere is no paste.
    ui->payTo->setText(QApplication::clipboard()->text(QClipboard::Clipboard));
}

void SendCoinsEntry::on_addressBookButton_clicked()
{
    if (!model) return;
    AddressBookPage dlg(platformStyle, AddressBookPage::ForSelection, AddressBookPage::SendingTab, this);
    dlg.setModel(model->getAddressTableModel());
    if (dlg.exec()) setAddress(dlg.getChosenAddress());
}

void SendCoinsEntry::on_payTo_textChanged(const QString& address) { updateLabel(address); }

void SendCoinsEntry::setModel(WalletModel* _model)
{
    model = _model;
    if (model && model->getOptionsModel()) {
        connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this,
                &SendCoinsEntry::updateDisplayUnit, Qt::UniqueConnection);
    }
    clear();
}

void SendCoinsEntry::clear()
{
    // A cleared row is a fresh one: nothing of an earlier payment request
    // passes through it any more.
    recipient = SendCoinsRecipient{};
    ui->payTo->clear();
    ui->addAsLabel->clear();
    ui->payAmount->clear();
    if (model && model->getOptionsModel()) {
        ui->checkboxSubtractFeeFromAmount->setChecked(model->getOptionsModel()->getSubFeeFromAmount());
    }
    ui->messageTextLabel->clear();
    ui->messageTextLabel->hide();
    ui->messageLabel->hide();
    updateDisplayUnit();
}

void SendCoinsEntry::checkSubtractFeeFromAmount() { ui->checkboxSubtractFeeFromAmount->setChecked(true); }

void SendCoinsEntry::deleteClicked() { Q_EMIT removeEntry(this); }

void SendCoinsEntry::useAvailableBalanceClicked() { Q_EMIT useAvailableBalance(this); }

bool SendCoinsEntry::validate(interfaces::Node& node)
{
    if (!model) return false;

    bool retval{true};
    if (!model->validateAddress(ui->payTo->text())) {
        ui->payTo->setValid(false);
        retval = false;
    }
    if (!ui->payAmount->validate()) retval = false;
    if (ui->payAmount->value(nullptr) <= 0) {
        ui->payAmount->setValid(false);
        retval = false;
    }
    // Dust is a property of an output, which an invalid row does not make.
    if (retval && GUIUtil::isDust(node, ui->payTo->text(), ui->payAmount->value())) {
        ui->payAmount->setValid(false);
        retval = false;
    }
    return retval;
}

SendCoinsRecipient SendCoinsEntry::getValue()
{
    recipient.address = ui->payTo->text();
    recipient.label = ui->addAsLabel->text();
    recipient.amount = ui->payAmount->value();
    recipient.message = ui->messageTextLabel->text();
    recipient.subtractFeeFromAmount = ui->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked;
    return recipient;
}

QWidget* SendCoinsEntry::setupTabChain(QWidget* prev)
{
    QWidget::setTabOrder(prev, ui->payTo);
    QWidget::setTabOrder(ui->payTo, ui->addAsLabel);
    QWidget* w{ui->payAmount->setupTabChain(ui->addAsLabel)};
    QWidget::setTabOrder(w, ui->checkboxSubtractFeeFromAmount);
    QWidget::setTabOrder(ui->checkboxSubtractFeeFromAmount, ui->addressBookButton);
    QWidget::setTabOrder(ui->addressBookButton, ui->pasteButton);
    QWidget::setTabOrder(ui->pasteButton, ui->deleteButton);
    return ui->deleteButton;
}

void SendCoinsEntry::setValue(const SendCoinsRecipient& value)
{
    recipient = value;
    ui->messageTextLabel->setText(recipient.message);
    const bool has_message{!recipient.message.isEmpty()};
    ui->messageTextLabel->setVisible(has_message);
    ui->messageLabel->setVisible(has_message);

    ui->addAsLabel->clear();
    // May fill the label from the address book.
    ui->payTo->setText(recipient.address);
    // A label of the record wins; an empty one keeps the address book's.
    if (!recipient.label.isEmpty()) ui->addAsLabel->setText(recipient.label);
    ui->payAmount->setValue(recipient.amount);
}

void SendCoinsEntry::setAddress(const QString& address)
{
    ui->payTo->setText(address);
    ui->payAmount->setFocus();
}

void SendCoinsEntry::setAmount(const CAmount& amount) { ui->payAmount->setValue(amount); }

bool SendCoinsEntry::isClear() { return ui->payTo->text().isEmpty(); }

void SendCoinsEntry::setFocus() { ui->payTo->setFocus(); }

void SendCoinsEntry::updateDisplayUnit()
{
    if (model && model->getOptionsModel()) ui->payAmount->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
}

void SendCoinsEntry::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) setIcons();
    QWidget::changeEvent(e);
}

bool SendCoinsEntry::updateLabel(const QString& address)
{
    if (!model || !model->getAddressTableModel()) return false;
    const QString associatedLabel{model->getAddressTableModel()->labelForAddress(address)};
    if (associatedLabel.isEmpty()) return false;
    ui->addAsLabel->setText(associatedLabel);
    return true;
}
