// The dialog that collects the name and the creation options of a new
// wallet for the create-wallet activity. It creates nothing: it keeps the
// four options consistent while they change and offers the external signer
// only when the activity passed one in. GUI thread only.
#ifndef VELTRIX_QT_CREATEWALLETDIALOG_H
#define VELTRIX_QT_CREATEWALLETDIALOG_H

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

class QCheckBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
namespace interfaces {
class ExternalSigner;
} // namespace interfaces

namespace Ui {
struct CreateWalletDialog {
    QLabel* label_description;
    QLabel* label_subdescription;
    QLabel* wallet_name_label;
    QLineEdit* wallet_name_line_edit;
    QCheckBox* encrypt_wallet_checkbox;
    QGroupBox* groupBox;
    QCheckBox* disable_privkeys_checkbox;
    QCheckBox* blank_wallet_checkbox;
    QCheckBox* external_signer_checkbox;
    QDialogButtonBox* buttonBox;
};
} // namespace Ui

class CreateWalletDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    // Once, before the dialog is shown; an empty list when no signer is usable.
    void setSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers);

    QString walletName() const;
    bool isEncryptWalletChecked() const;
    bool isDisablePrivateKeysChecked() const;
    bool isMakeBlankWalletChecked() const;
    bool isExternalSignerChecked() const;

private:
    Ui::CreateWalletDialog* ui;
    bool hasSigners{false};
};

#endif // VELTRIX_QT_CREATEWALLETDIALOG_H
