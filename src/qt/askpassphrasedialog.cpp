#include <qt/askpassphrasedialog.h>

#include <qt/guiutil.h>
#include <qt/securepassphrase.h>
#include <qt/walletmodel.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cassert>
#include <stdexcept>

namespace {

constexpr int MAX_PASSPHRASE_CHARS{1024};

// Overwrites the text before clearing it, so that the freed buffer of the
// field held spaces. Clearing through setText rather than clear() leaves no
// undo step, so Ctrl+Z brings back neither the spaces nor the passphrase.
void SecureClearLineEdit(QLineEdit* edit)
{
    edit->setText(QString(edit->text().size(), ' '));
    edit->setText(QString());
}

bool HasZeroByte(const SecureString& s) { return s.find('\0') != SecureString::npos; }

} // namespace

AskPassphraseDialog::AskPassphraseDialog(Mode mode_in, QWidget* parent, SecureString* passphrase_out)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::AskPassphraseDialog}, mode{mode_in}, passphraseOut{passphrase_out}
{
    setObjectName("AskPassphraseDialog");
    resize(598, 222);
    setMinimumSize(550, 0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setWindowTitle(tr("Passphrase Dialog"));
    auto* verticalLayout{new QVBoxLayout(this)};
    verticalLayout->setObjectName("verticalLayout");
    ui->warningLabel = new QLabel(tr("Placeholder text"), this);
    ui->warningLabel->setObjectName("warningLabel");
    ui->warningLabel->setTextFormat(Qt::RichText);
    ui->warningLabel->setWordWrap(true);
    verticalLayout->addWidget(ui->warningLabel);
    auto* formLayout{new QFormLayout()};
    formLayout->setObjectName("formLayout");
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto make_row{[&](QLabel*& label, QLineEdit*& edit, const QString& text, const char* label_name,
                      const char* edit_name) {
        label = new QLabel(text, this);
        label->setObjectName(label_name);
        edit = new QLineEdit(this);
        edit->setObjectName(edit_name);
        edit->setEchoMode(QLineEdit::Password);
        formLayout->addRow(label, edit);
    }};
    make_row(ui->passLabel1, ui->passEdit1, tr("Enter passphrase"), "passLabel1", "passEdit1");
    make_row(ui->passLabel2, ui->passEdit2, tr("New passphrase"), "passLabel2", "passEdit2");
    make_row(ui->passLabel3, ui->passEdit3, tr("Repeat new passphrase"), "passLabel3", "passEdit3");
    ui->toggleShowPasswordButton = new QCheckBox(tr("Show passphrase"), this);
    ui->toggleShowPasswordButton->setObjectName("toggleShowPasswordButton");
    formLayout->addRow(QString(), ui->toggleShowPasswordButton);
    ui->capsLabel = new QLabel(this);
    ui->capsLabel->setObjectName("capsLabel");
    QFont bold{ui->capsLabel->font()};
    bold.setWeight(QFont::Bold);
    ui->capsLabel->setFont(bold);
    ui->capsLabel->setAlignment(Qt::AlignCenter);
    formLayout->addRow(QString(), ui->capsLabel);
    verticalLayout->addLayout(formLayout);
    ui->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    ui->buttonBox->setObjectName("buttonBox");
    verticalLayout->addWidget(ui->buttonBox);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &AskPassphraseDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &AskPassphraseDialog::reject);

    for (QLineEdit* edit : {ui->passEdit1, ui->passEdit2, ui->passEdit3}) {
        edit->setMinimumSize(edit->sizeHint());
        edit->setMaxLength(MAX_PASSPHRASE_CHARS);
        edit->installEventFilter(this);
    }

    switch (mode) {
    case Encrypt:
        ui->warningLabel->setText(tr("Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random characters</b>, or <b>eight or more words</b>."));
        ui->passLabel1->hide();
        ui->passEdit1->hide();
        setWindowTitle(tr("Encrypt wallet"));
        break;
    case Unlock:
    case CollectPassphrase:
        ui->warningLabel->setText(tr("This operation needs your wallet passphrase to unlock the wallet."));
        ui->passLabel2->hide();
        ui->passEdit2->hide();
        ui->passLabel3->hide();
        ui->passEdit3->hide();
        setWindowTitle(tr("Unlock wallet"));
        break;
    case ChangePassphrase:
        setWindowTitle(tr("Change passphrase"));
        ui->warningLabel->setText(tr("Enter the old passphrase and new passphrase for the wallet."));
        break;
    }
    textChanged();
    connect(ui->toggleShowPasswordButton, &QCheckBox::toggled, this, &AskPassphraseDialog::toggleShowPassword);
    for (QLineEdit* edit : {ui->passEdit1, ui->passEdit2, ui->passEdit3}) {
        connect(edit, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    }
    GUIUtil::handleCloseWindowShortcut(this);
}

AskPassphraseDialog::~AskPassphraseDialog()
{
    secureClearPassFields();
    delete ui;
}

void AskPassphraseDialog::setModel(WalletModel* model_in) { model = model_in; }

void AskPassphraseDialog::accept()
{
    if (!model && (mode == Unlock || mode == ChangePassphrase)) return;

    SecureString old_pass, new_pass, repeat;
    GUIUtil::TextToSecureString(ui->passEdit1->text(), old_pass);
    GUIUtil::TextToSecureString(ui->passEdit2->text(), new_pass);
    GUIUtil::TextToSecureString(ui->passEdit3->text(), repeat);
    secureClearPassFields();

    switch (mode) {
    case Encrypt:
        acceptEncrypt(new_pass, repeat);
        break;
    case Unlock:
        acceptUnlock(old_pass);
        break;
    case ChangePassphrase:
        acceptChange(old_pass, new_pass, repeat);
        break;
    case CollectPassphrase:
        assert(passphraseOut);
        passphraseOut->assign(old_pass);
        QDialog::accept();
        break;
    }
}

void AskPassphraseDialog::acceptEncrypt(const SecureString& new_pass, const SecureString& repeat)
{
    if (new_pass.empty() || repeat.empty()) return;
    QMessageBox confirm{QMessageBox::Question, tr("Confirm wallet encryption"),
                        tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR VELTRIXS</b>!") +
                            "<br><br>" + tr("Are you sure you wish to encrypt your wallet?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint};
    confirm.button(QMessageBox::Yes)->setText(tr("Continue"));
    confirm.button(QMessageBox::Cancel)->setText(tr("Back"));
    confirm.setDefaultButton(QMessageBox::Cancel);
    if (confirm.exec() != QMessageBox::Yes) return;
    if (new_pass != repeat) {
        QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }
    const QString reminder{tr("Remember that encrypting your wallet cannot fully protect your Veltrixs from being stolen by malware infecting your computer.")};
    if (passphraseOut) {
        passphraseOut->assign(new_pass);
        QMessageBox last{QMessageBox::Warning, tr("Wallet to be encrypted"),
                         "<qt>" + tr("Your wallet is about to be encrypted. ") + reminder + " " +
                             tr("Are you sure you wish to encrypt your wallet?") + "</qt>",
                         QMessageBox::Yes | QMessageBox::Cancel, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint};
        last.setDefaultButton(QMessageBox::Cancel);
        if (last.exec() == QMessageBox::Cancel) {
            reject();
        } else {
            QDialog::accept();
        }
        return;
    }
    assert(model);
    if (model->setWalletEncrypted(new_pass)) {
        QMessageBox::warning(this, tr("Wallet encrypted"),
                             "<qt>" + tr("Your wallet is now encrypted. ") + reminder + "<br><br><b>" +
                                 tr("IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet file. For security reasons, previous backups of the unencrypted wallet file will become useless as soon as you start using the new, encrypted wallet.") +
                                 "</b></qt>");
    } else {
        QMessageBox::critical(this, tr("Wallet encryption failed"),
                              tr("Wallet encryption failed due to an internal error. Your wallet was not encrypted."));
    }
    QDialog::accept();
}

void AskPassphraseDialog::acceptUnlock(const SecureString& old_pass)
{
    try {
        if (model->setWalletLocked(false, old_pass)) {
            if (passphraseOut) passphraseOut->assign(old_pass);
            QDialog::accept();
            return;
        }
        if (HasZeroByte(old_pass)) {
            QMessageBox::critical(this, tr("Wallet unlock failed"),
                                  tr("The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."));
        } else {
            QMessageBox::critical(this, tr("Wallet unlock failed"),
                                  tr("The passphrase entered for the wallet decryption was incorrect."));
        }
    } catch (const std::runtime_error& e) {
        // The keys may be in memory already (a write after them failed):
        // an unlock that is answered as failed must not stay open.
        model->setWalletLocked(true);
        QMessageBox::critical(this, tr("Wallet unlock failed"), QString::fromUtf8(e.what()));
    }
}

void AskPassphraseDialog::acceptChange(const SecureString& old_pass, const SecureString& new_pass,
                                       const SecureString& repeat)
{
    if (new_pass != repeat) {
        QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
        return;
    }
    if (model->changePassphrase(old_pass, new_pass)) {
        QMessageBox::information(this, tr("Wallet encrypted"), tr("Wallet passphrase was successfully changed."));
        QDialog::accept();
        return;
    }
    if (HasZeroByte(old_pass)) {
        QMessageBox::critical(this, tr("Passphrase change failed"),
                              tr("The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character."));
    } else {
        QMessageBox::critical(this, tr("Passphrase change failed"),
                              tr("The passphrase entered for the wallet decryption was incorrect."));
    }
}

void AskPassphraseDialog::textChanged()
{
    bool ok{false};
    switch (mode) {
    case Encrypt:
        ok = !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    case Unlock:
    case CollectPassphrase:
        ok = !ui->passEdit1->text().isEmpty();
        break;
    case ChangePassphrase:
        ok = !ui->passEdit1->text().isEmpty() && !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

void AskPassphraseDialog::secureClearPassFields()
{
    SecureClearLineEdit(ui->passEdit1);
    SecureClearLineEdit(ui->passEdit2);
    SecureClearLineEdit(ui->passEdit3);
}

void AskPassphraseDialog::toggleShowPassword(bool show)
{
    ui->toggleShowPasswordButton->setDown(show);
    const auto echo{show ? QLineEdit::Normal : QLineEdit::Password};
    ui->passEdit1->setEchoMode(echo);
    ui->passEdit2->setEchoMode(echo);
    ui->passEdit3->setEchoMode(echo);
}

void AskPassphraseDialog::showCapsLock()
{
    ui->capsLabel->setText(capsLockOn ? tr("Warning: The Caps Lock key is on!") : QString());
}

bool AskPassphraseDialog::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key{static_cast<QKeyEvent*>(event)};
        if (key->key() == Qt::Key_CapsLock) capsLockOn = !capsLockOn;
        showCapsLock();
    }
    return QDialog::event(event);
}

bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event)
{
    // A letter whose case disagrees with Shift means Caps Lock is on.
    if (event->type() == QEvent::KeyPress) {
        auto* key{static_cast<QKeyEvent*>(event)};
        const QString text{key->text()};
        if (!text.isEmpty()) {
            const QChar c{text.at(0)};
            const bool shift{(key->modifiers() & Qt::ShiftModifier) != 0};
            if ((shift && c >= 'a' && c <= 'z') || (!shift && c >= 'A' && c <= 'Z')) {
                capsLockOn = true;
                showCapsLock();
            } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c.unicode() > 127 && c.isLetter())) {
                capsLockOn = false;
                showCapsLock();
            }
        }
    }
    return QDialog::eventFilter(object, event);
}
