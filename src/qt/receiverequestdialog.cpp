/*
 * Shows one payment request as a QR code, a link and text rows, and offers it for copying, saving
 * or checking on an external signer. setModel must run before setRequest, which reads the model
 * for the wallet name, the signer button and the amount's unit. setRequest keeps a copy of the
 * request, and the copy slots and later unit changes work from that copy.
 */
#include <qt/receiverequestdialog.h>
#include <qt/ui_receiverequestdialog.h>

#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>

#include <QDialogButtonBox>
#include <QPushButton>

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::ReceiveRequestDialog}
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    GUIUtil::handleCloseWindowShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog()
{
    // The widgets belong to the dialog as Qt children; only the struct of pointers to them is
    // freed here.
    delete ui;
}

void ReceiveRequestDialog::setModel(WalletModel* _model)
{
    model = _model;
    if (model && model->getOptionsModel()) {
        connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this,
                &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

// Meant for one call per window: rows hidden for an empty field are not shown again, and each call
// would connect the buttons anew.
void ReceiveRequestDialog::setRequest(const SendCoinsRecipient& recipient)
{
    info = recipient;
    setWindowTitle(tr("Request payment to %1").arg(info.label.isEmpty() ? info.address : info.label));

    const QString uri{GUIUtil::formatPaymentURI(info)};
    if (ui->qr_code->setCodeText(uri, info.address)) {
        connect(ui->btnSaveAs, &QPushButton::clicked, ui->qr_code, &QRImageWidget::saveImage);
    } else {
        ui->btnSaveAs->setEnabled(false);
    }

    ui->uri_content->setText("<a href=\"" + uri + "\">" + GUIUtil::HtmlEscape(uri) + "</a>");
    ui->address_content->setText(info.address);

    if (!info.amount) {
        ui->amount_tag->hide();
        ui->amount_content->hide();
    }
    // Called by hand because the signal fires only on a later change; a zero amount is formatted
    // too, into the hidden label.
    updateDisplayUnit();

    if (!info.label.isEmpty()) {
        ui->label_content->setText(info.label);
    } else {
        ui->label_tag->hide();
        ui->label_content->hide();
    }

    if (!info.message.isEmpty()) {
        ui->message_content->setText(info.message);
    } else {
        ui->message_tag->hide();
        ui->message_content->hide();
    }

    const QString wallet_name{model ? model->getWalletName() : QString()};
    if (!wallet_name.isEmpty()) {
        ui->wallet_content->setText(wallet_name);
    } else {
        ui->wallet_tag->hide();
        ui->wallet_content->hide();
    }

    ui->btnVerify->setVisible(model && model->wallet().hasExternalSigner());
    connect(ui->btnVerify, &QPushButton::clicked, this, [this] {
        if (model) model->displayAddress(info.address.toStdString());
    });
}

void ReceiveRequestDialog::updateDisplayUnit()
{
    if (!model || !model->getOptionsModel()) return;
    ui->amount_content->setText(VeltrixUnits::formatWithUnit(model->getOptionsModel()->getDisplayUnit(), info.amount,
                                                             false, VeltrixUnits::SeparatorStyle::Standard));
}

// setupUi connects this slot through its name, on_ plus the button's object name plus the signal,
// so renaming one side drops the link without a compile error.
void ReceiveRequestDialog::on_btnCopyURI_clicked()
{
    GUIUtil::setClipboard(GUIUtil::formatPaymentURI(info));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked()
{
    GUIUtil::setClipboard(info.address);
}
