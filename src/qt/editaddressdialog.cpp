/*
 * Adds or edits one address book entry through AddressTableModel and stays open until the model
 * has taken the change. The constructor builds the form for its mode, setModel ties the two fields
 * to table columns, and loadRow then fills them when an existing row is edited. Ok runs accept,
 * which has saveCurrentRow write to the model; on failure m_failure and m_entered_address carry
 * the reason and the attempted text back to accept, which picks the message. The mapper serves
 * only to load the fields, as its own submit is not called.
 */
#include <qt/editaddressdialog.h>

#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>
#include <wallet/wallet.h>

#include <QDataWidgetMapper>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

EditAddressDialog::EditAddressDialog(Mode mode_in, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::EditAddressDialog}, mapper{nullptr}, mode{mode_in}
{
    setObjectName("EditAddressDialog");
    resize(457, 126);
    setWindowTitle(tr("Edit Address"));
    auto* verticalLayout{new QVBoxLayout(this)};
    verticalLayout->setObjectName("verticalLayout");
    auto* formLayout{new QFormLayout()};
    formLayout->setObjectName("formLayout");
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    ui->label = new QLabel(tr("&Label"), this);
    ui->label->setObjectName("label");
    ui->labelEdit = new QLineEdit(this);
    ui->labelEdit->setObjectName("labelEdit");
    ui->labelEdit->setToolTip(tr("The label associated with this address list entry"));
    ui->label->setBuddy(ui->labelEdit);
    ui->label_2 = new QLabel(tr("&Address"), this);
    ui->label_2->setObjectName("label_2");
    ui->addressEdit = new QValidatedLineEdit(this);
    ui->addressEdit->setObjectName("addressEdit");
    ui->addressEdit->setToolTip(
        tr("The address associated with this address list entry. This can only be modified for sending addresses."));
    ui->label_2->setBuddy(ui->addressEdit);
    formLayout->addRow(ui->label, ui->labelEdit);
    formLayout->addRow(ui->label_2, ui->addressEdit);
    verticalLayout->addLayout(formLayout);
    ui->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    ui->buttonBox->setObjectName("buttonBox");
    verticalLayout->addWidget(ui->buttonBox);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &EditAddressDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &EditAddressDialog::reject);

    GUIUtil::setupAddressWidget(ui->addressEdit, this);

    switch (mode) {
    case NewSendingAddress:
        setWindowTitle(tr("New sending address"));
        break;
    case EditReceivingAddress:
        setWindowTitle(tr("Edit receiving address"));
        // A disabled field still holds its text, so saveCurrentRow hands this address to the model
        // like any other; the answer NO_CHANGE then counts as success.
        ui->addressEdit->setEnabled(false);
        break;
    case EditSendingAddress:
        setWindowTitle(tr("Edit sending address"));
        break;
    }

    mapper = new QDataWidgetMapper(this);
    // Manual submission keeps typed text in the fields until Ok. The automatic policy would write
    // a field to the model as soon as it lost focus.
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // The mapper installs its delegate as event filter on each field it maps, so Escape typed
    // there reaches the delegate, whose signal has to be turned into a reject. It is set here,
    // before setModel adds the mappings.
    auto* delegate{new GUIUtil::ItemDelegate(mapper)};
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    mapper->setItemDelegate(delegate);

    GUIUtil::handleCloseWindowShortcut(this);
}

EditAddressDialog::~EditAddressDialog() { delete ui; }

void EditAddressDialog::setModel(AddressTableModel* model_in)
{
    model = model_in;
    if (!model) return;
    // Replacing a mapper's model clears its mappings, so the model is set before they are added.
    mapper->setModel(model);
    mapper->addMapping(ui->labelEdit, AddressTableModel::Label);
    mapper->addMapping(ui->addressEdit, AddressTableModel::Address);
}

// Moving the mapper to the row copies its label and address into the fields. saveCurrentRow later
// asks the mapper for this same row.
void EditAddressDialog::loadRow(int row) { mapper->setCurrentIndex(row); }

// True only when the model took the entry and its address is not empty; address then holds it for
// getAddress. When it returns false with m_failure still at OK, accept shows no box.
bool EditAddressDialog::saveCurrentRow()
{
    if (!model) return false;
    m_failure = AddressTableModel::OK;
    m_entered_address = ui->addressEdit->text();
    switch (mode) {
    case NewSendingAddress:
        address = model->addRow(AddressTableModel::Send, ui->labelEdit->text(), ui->addressEdit->text(),
                                model->GetDefaultAddressType());
        // An empty result from addRow stands for a refusal, and the model's status gives the
        // reason.
        if (address.isEmpty()) m_failure = model->getEditStatus();
        return !address.isEmpty();
    case EditReceivingAddress:
    case EditSendingAddress: {
        const int row{mapper->currentIndex()};
        // The mapper's index is -1 until loadRow has selected a row.
        if (row < 0) return false;
        // The mapper refills both fields when the label write changes the
        // row, so both texts are taken first.
        const QString new_label{ui->labelEdit->text()};
        const QString new_address{ui->addressEdit->text()};
        m_entered_address = new_address;
        // What the mapper's submission does, column by column, so that the
        // outcome of each write is seen: the label first, then the address.
        // A refused address write leaves the label already written.
        if (!model->setData(model->index(row, AddressTableModel::Label), new_label, Qt::EditRole) &&
            model->getEditStatus() != AddressTableModel::NO_CHANGE) {
            m_failure = model->getEditStatus();
            return false;
        }
        if (!model->setData(model->index(row, AddressTableModel::Address), new_address, Qt::EditRole) &&
            model->getEditStatus() != AddressTableModel::NO_CHANGE) {
            m_failure = model->getEditStatus();
            // Leave the user's text to correct, not the refilled one.
            ui->addressEdit->setText(new_address);
            return false;
        }
        address = new_address;
        return !address.isEmpty();
    }
    }
    return false;
}

// Overrides QDialog's slot so that Ok closes the dialog only after a successful save. Otherwise
// the dialog stays open and the user can correct the text and try again.
void EditAddressDialog::accept()
{
    if (!model) return;
    if (saveCurrentRow()) {
        QDialog::accept();
        return;
    }
    // m_failure is a plain int because the header only forward-declares AddressTableModel and so
    // cannot name its nested enum.
    switch (static_cast<AddressTableModel::EditStatus>(m_failure)) {
    case AddressTableModel::OK:
    case AddressTableModel::NO_CHANGE:
        break;
    case AddressTableModel::INVALID_ADDRESS:
        QMessageBox::warning(this, windowTitle(),
                             tr("The entered address \"%1\" is not a valid Veltrix address.").arg(m_entered_address),
                             QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::DUPLICATE_ADDRESS:
        QMessageBox::warning(this, windowTitle(), getDuplicateAddressWarning(), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::UNLOCK_FAILED:
        QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::KEY_GENERATION_FAILED:
        QMessageBox::critical(this, windowTitle(), tr("New key generation failed."), QMessageBox::Ok, QMessageBox::Ok);
        break;
    case AddressTableModel::WRITE_FAILED:
        QMessageBox::critical(this, windowTitle(), WriteFailedText(), QMessageBox::Ok, QMessageBox::Ok);
        break;
    }
}

QString EditAddressDialog::WriteFailedText()
{
    return tr("The address book entry could not be saved to the wallet. Please try again.");
}

QString EditAddressDialog::getDuplicateAddressWarning() const
{
    // The text that was tried, not the field's present content, which the mapper may have refilled
    // since.
    const QString dup_address{m_entered_address};
    const QString existing_label{model->labelForAddress(dup_address)};
    const auto existing_purpose{model->purposeForAddress(dup_address)};
    if (existing_purpose == wallet::AddressPurpose::RECEIVE &&
        (mode == NewSendingAddress || mode == EditSendingAddress)) {
        // The two-argument form of arg fills both places in one pass, so a label that itself
        // contains "%1" is shown as it is.
        return tr("Address \"%1\" already exists as a receiving address with label "
                  "\"%2\" and so cannot be added as a sending address.")
            .arg(dup_address, existing_label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".")
        .arg(dup_address, existing_label);
}

void EditAddressDialog::setAddress(const QString& address_in)
{
    // Stored as well as shown, so getAddress returns it even before a save.
    address = address_in;
    ui->addressEdit->setText(address_in);
}
