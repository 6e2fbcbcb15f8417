// The one dialog through which the user types a wallet passphrase: to
// encrypt a wallet, unlock it, change its passphrase, or only collect a
// passphrase for a caller (create and migrate) without touching a wallet.
// Secrets leave the fields only into SecureString buffers, and the fields
// are wiped as soon as they are read. GUI thread only; the wallet calls are
// synchronous.
#ifndef VELTRIX_QT_ASKPASSPHRASEDIALOG_H
#define VELTRIX_QT_ASKPASSPHRASEDIALOG_H

#include <support/allocators/secure.h>

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class WalletModel;

namespace Ui {
struct AskPassphraseDialog {
    QLabel* warningLabel;
    QLabel* passLabel1;
    QLineEdit* passEdit1;
    QLabel* passLabel2;
    QLineEdit* passEdit2;
    QLabel* passLabel3;
    QLineEdit* passEdit3;
    QCheckBox* toggleShowPasswordButton;
    QLabel* capsLabel;
    QDialogButtonBox* buttonBox;
};
} // namespace Ui

class AskPassphraseDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        Encrypt = 0,
        Unlock = 1,
        ChangePassphrase = 2,
        CollectPassphrase = 3,
    };

    // passphrase_out, when given, receives the passphrase in the Encrypt,
    // Unlock and CollectPassphrase flows; the caller judges it by the
    // dialog's result only.
    explicit AskPassphraseDialog(Mode mode, QWidget* parent, SecureString* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    // Not owned; the caller keeps it alive while the dialog is open.
    void setModel(WalletModel* model);

    void accept() override;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool show);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void acceptEncrypt(const SecureString& new_pass, const SecureString& repeat);
    void acceptUnlock(const SecureString& old_pass);
    void acceptChange(const SecureString& old_pass, const SecureString& new_pass, const SecureString& repeat);
    void showCapsLock();

    Ui::AskPassphraseDialog* ui;
    Mode mode;
    WalletModel* model{nullptr};
    bool capsLockOn{false};
    SecureString* passphraseOut;
};

#endif // VELTRIX_QT_ASKPASSPHRASEDIALOG_H
