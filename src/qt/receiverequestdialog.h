// The window of one payment request: its QR code, its URI and texts, and
// buttons to copy them, show the address on an external signer and save the
// image.
#ifndef VELTRIX_QT_RECEIVEREQUESTDIALOG_H
#define VELTRIX_QT_RECEIVEREQUESTDIALOG_H

#include <qt/sendcoinsrecipient.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class ReceiveRequestDialog;
}

class ReceiveRequestDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    void setModel(WalletModel* model);
    void setRequest(const SendCoinsRecipient& recipient);

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    Ui::ReceiveRequestDialog* ui;
    WalletModel* model{nullptr};
    SendCoinsRecipient info;
};

#endif // VELTRIX_QT_RECEIVEREQUESTDIALOG_H
