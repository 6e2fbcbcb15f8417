// The two-tab dialog in which a user signs a text message with the wallet's
// key behind a legacy key-hash address, and in which anyone checks such a
// signature. Signing goes through the wallet model after an unlock request;
// verifying is local and never touches the wallet. Every outcome lands on
// the tab's coloured status line, never in a message box. The wallet view
// makes one per request and lets it delete itself when closed. GUI thread.
#ifndef VELTRIX_QT_SIGNVERIFYMESSAGEDIALOG_H
#define VELTRIX_QT_SIGNVERIFYMESSAGEDIALOG_H

#include <QDialog>
#include <QString>

class PlatformStyle;
class QEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QValidatedLineEdit;
class WalletModel;

namespace Ui {
struct SignVerifyMessageDialog {
    QTabWidget* tabWidget;
    QLabel* infoLabel_SM;
    QValidatedLineEdit* addressIn_SM;
    QPushButton* addressBookButton_SM;
    QPushButton* pasteButton_SM;
    QPlainTextEdit* messageIn_SM;
    QLabel* signatureLabel_SM;
    QLineEdit* signatureOut_SM;
    QPushButton* copySignatureButton_SM;
    QPushButton* signMessageButton_SM;
    QPushButton* clearButton_SM;
    QLabel* statusLabel_SM;
    QLabel* infoLabel_VM;
    QValidatedLineEdit* addressIn_VM;
    QPushButton* addressBookButton_VM;
    QPlainTextEdit* messageIn_VM;
    QValidatedLineEdit* signatureIn_VM;
    QPushButton* verifyMessageButton_VM;
    QPushButton* clearButton_VM;
    QLabel* statusLabel_VM;
};
} // namespace Ui

class SignVerifyMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~SignVerifyMessageDialog() override;

    void setModel(WalletModel* model);
    void setSignAddress(const QString& address);
    void setVerifyAddress(const QString& address);

    void showSignMessageTab(bool show);
    void showVerifyMessageTab(bool show);

    // The form, for tests and screenshots.
    const Ui::SignVerifyMessageDialog& form() const { return *ui; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    void setIcons();
    // Colour first, then the text, as the label's rich-text detection wants.
    static void setStatus(QLabel* label, bool ok, const QString& text);

    Ui::SignVerifyMessageDialog* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;

private Q_SLOTS:
    // Connected by object name.
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();
};

#endif // VELTRIX_QT_SIGNVERIFYMESSAGEDIALOG_H
