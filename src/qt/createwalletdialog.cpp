/*
 * Builds the whole form in the constructor and wires the four option boxes so that a change to one
 * corrects the boxes that conflict with it. The toggled handlers call setChecked on one another,
 * so a single click can run several of them before control returns. setSigners can then fill the
 * form in for a signing device, and the caller reads the outcome through the accessors, which ask
 * the widgets directly and keep no copy. hasSigners is the one piece of state outside the widgets:
 * the encryption handler needs it to decide whether the signer box may be offered again.
 */
#include <qt/createwalletdialog.h>

#include <interfaces/node.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

// The option handlers are connected at the end, because they use ui pointers that have no value
// until the lines below assign them.
CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::CreateWalletDialog}
{
    setObjectName("CreateWalletDialog");
    resize(371, 298);
    setSizeGripEnabled(true);
    setWindowTitle(tr("Create Wallet"));
    auto* verticalLayout{new QVBoxLayout(this)};
    verticalLayout->setObjectName("verticalLayout");
    ui->label_description = new QLabel(tr("You are one step away from creating your new wallet!"), this);
    ui->label_description->setObjectName("label_description");
    ui->label_description->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    ui->label_description->setWordWrap(false);
    verticalLayout->addWidget(ui->label_description);
    ui->label_subdescription = new QLabel(tr("Please provide a name and, if desired, enable any advanced options"), this);
    ui->label_subdescription->setObjectName("label_subdescription");
    verticalLayout->addWidget(ui->label_subdescription);
    verticalLayout->addItem(new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // Created without a parent; addLayout below hands it to the dialog's main layout, which then
    // owns it.
    auto* nameLayout{new QHBoxLayout()};
    ui->wallet_name_label = new QLabel(tr("Wallet Name"), this);
    ui->wallet_name_label->setObjectName("wallet_name_label");
    ui->wallet_name_line_edit = new QLineEdit(this);
    ui->wallet_name_line_edit->setObjectName("wallet_name_line_edit");
    // A placeholder is only painted and is not part of text(): with nothing typed, walletName is
    // empty and the Create button stays disabled.
    ui->wallet_name_line_edit->setPlaceholderText(tr("Wallet"));
    ui->wallet_name_line_edit->setMinimumWidth(262);
    nameLayout->addWidget(ui->wallet_name_label);
    nameLayout->addWidget(ui->wallet_name_line_edit);
    verticalLayout->addLayout(nameLayout);
    auto make_box{[](const QString& text, const QString& tip, const char* name, QWidget* parent_widget) {
        auto* box{new QCheckBox(text, parent_widget)};
        box->setObjectName(name);
        box->setToolTip(tip);
        return box;
    }};
    ui->encrypt_wallet_checkbox = make_box(tr("Encrypt Wallet"),
                                           tr("Encrypt the wallet. The wallet will be encrypted with a passphrase of your choice."),
                                           "encrypt_wallet_checkbox", this);
    verticalLayout->addWidget(ui->encrypt_wallet_checkbox);
    verticalLayout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));
    ui->groupBox = new QGroupBox(tr("Advanced Options"), this);
    ui->groupBox->setObjectName("groupBox");
    ui->groupBox->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    ui->groupBox->setFlat(false);
    ui->groupBox->setCheckable(false);
    auto* groupLayout{new QVBoxLayout(ui->groupBox)};
    groupLayout->setObjectName("verticalLayout_groupbox");
    ui->disable_privkeys_checkbox = make_box(tr("Disable Private Keys"),
                                             tr("Disable private keys for this wallet. Wallets with private keys disabled will have no private keys and cannot have an HD seed or imported private keys. This is ideal for watch-only wallets."),
                                             "disable_privkeys_checkbox", ui->groupBox);
    ui->blank_wallet_checkbox = make_box(tr("Make Blank Wallet"),
                                         tr("Make a blank wallet. Blank wallets do not initially have private keys or scripts. Private keys and addresses can be imported using descriptors at a later time."),
                                         "blank_wallet_checkbox", ui->groupBox);
    ui->external_signer_checkbox = make_box(tr("External signer"),
                                            tr("Use an external signing device such as a hardware wallet. Configure the external signer script in wallet preferences first."),
                                            "external_signer_checkbox", ui->groupBox);
    groupLayout->addWidget(ui->disable_privkeys_checkbox);
    groupLayout->addWidget(ui->blank_wallet_checkbox);
    groupLayout->addWidget(ui->external_signer_checkbox);
    verticalLayout->addWidget(ui->groupBox);
    // The expanding spacer takes up the extra height when the dialog is enlarged, which keeps the
    // buttons at the bottom edge.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    ui->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    ui->buttonBox->setObjectName("buttonBox");
    verticalLayout->addWidget(ui->buttonBox);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Each call links one pair, so the calls have to run in this sequence to form a single chain
    // from the name down to the signer box.
    setTabOrder(ui->wallet_name_line_edit, ui->encrypt_wallet_checkbox);
    setTabOrder(ui->encrypt_wallet_checkbox, ui->disable_privkeys_checkbox);
    setTabOrder(ui->disable_privkeys_checkbox, ui->blank_wallet_checkbox);
    setTabOrder(ui->blank_wallet_checkbox, ui->external_signer_checkbox);

    QPushButton* create{ui->buttonBox->button(QDialogButtonBox::Ok)};
    create->setText(tr("Create"));
    // There is no name yet. Typing one, or a device name from setSigners, enables the button.
    create->setEnabled(false);
    ui->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // textEdited reports the user's typing but not setText, which is why setSigners has to update
    // the button itself. Clearing the field disables the button again.
    connect(ui->wallet_name_line_edit, &QLineEdit::textEdited, this, [this](const QString& text) {
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
    });
    // Encryption excludes both disabled private keys and an external signer. Turning it off offers
    // private keys again, but the signer box only if setSigners received a signer. The blank box
    // is not touched, so a wallet can be both encrypted and blank.
    connect(ui->encrypt_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        ui->external_signer_checkbox->setEnabled(!checked && hasSigners);
        // Disabling a box leaves its tick in place, and the accessors would still report it, so
        // the tick is cleared separately.
        if (!ui->disable_privkeys_checkbox->isEnabled()) ui->disable_privkeys_checkbox->setChecked(false);
        if (!ui->external_signer_checkbox->isEnabled()) ui->external_signer_checkbox->setChecked(false);
    });
    // Turning this on greys out and clears encryption and blank. Turning it off only enables them
    // again; ticks they had before do not come back.
    connect(ui->disable_privkeys_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        ui->encrypt_wallet_checkbox->setEnabled(!checked);
        ui->blank_wallet_checkbox->setEnabled(!checked);
        if (checked) ui->blank_wallet_checkbox->setChecked(false);
        if (!ui->encrypt_wallet_checkbox->isEnabled()) ui->encrypt_wallet_checkbox->setChecked(false);
    });
    // Blank conflicts with disabled private keys alone, so the encryption and signer boxes are
    // left as they are.
    connect(ui->blank_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        if (checked) ui->disable_privkeys_checkbox->setChecked(false);
    });
    // A signer wallet holds no private keys of its own, so disable_privkeys takes over this box's
    // state, and its handler runs inside that setChecked call. Turning the signer off leaves the
    // other three boxes enabled and unticked.
    connect(ui->external_signer_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        ui->encrypt_wallet_checkbox->setEnabled(!checked);
        ui->blank_wallet_checkbox->setEnabled(!checked);
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        ui->encrypt_wallet_checkbox->setChecked(false);
        ui->disable_privkeys_checkbox->setChecked(checked);
        ui->blank_wallet_checkbox->setChecked(false);
    });
}

// Frees only the struct of pointers. The widgets are children of the dialog or of its group box
// and go with the QDialog destructor.
CreateWalletDialog::~CreateWalletDialog() { delete ui; }

void CreateWalletDialog::setSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers)
{
    // Set before any box changes, as a toggled handler started below may read it.
    hasSigners = !signers.empty();
    if (signers.empty()) {
        ui->external_signer_checkbox->setEnabled(false);
        return;
    }
    ui->external_signer_checkbox->setEnabled(true);
    // If this changes the box, its handler already puts the other three into the state set below.
    // Setting them again makes the result the same when the box was ticked before and no signal
    // fires.
    ui->external_signer_checkbox->setChecked(true);
    ui->encrypt_wallet_checkbox->setEnabled(false);
    ui->encrypt_wallet_checkbox->setChecked(false);
    ui->blank_wallet_checkbox->setEnabled(false);
    ui->blank_wallet_checkbox->setChecked(false);
    ui->disable_privkeys_checkbox->setEnabled(false);
    ui->disable_privkeys_checkbox->setChecked(true);
    // The device names the wallet; its name must not reach another directory.
    QString name{QString::fromStdString(signers.front()->getName())};
    // Only the first signer names the wallet. "a/b" becomes "ab"; a name made of slashes alone
    // becomes empty, and Create stays disabled.
    name.remove('/');
    ui->wallet_name_line_edit->setText(name);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!name.isEmpty());
}

// The text comes back exactly as it stands in the field, with no trimming.
QString CreateWalletDialog::walletName() const { return ui->wallet_name_line_edit->text(); }
bool CreateWalletDialog::isEncryptWalletChecked() const { return ui->encrypt_wallet_checkbox->isChecked(); }
bool CreateWalletDialog::isDisablePrivateKeysChecked() const { return ui->disable_privkeys_checkbox->isChecked(); }
bool CreateWalletDialog::isMakeBlankWalletChecked() const { return ui->blank_wallet_checkbox->isChecked(); }
bool CreateWalletDialog::isExternalSignerChecked() const { return ui->external_signer_checkbox->isChecked(); }
