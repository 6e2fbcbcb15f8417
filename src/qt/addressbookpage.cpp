/*
 * Shows the sending or the receiving half of a wallet's address table, either for editing or for
 * picking one address. The constructor builds the widgets without data; setModel then puts a
 * sorting and filtering proxy between the table model and the view, and creates the selection the
 * other methods work on. Row numbers in the view are therefore proxy rows and must be mapped
 * before they are used on the table model. The selection sets the state of the buttons, and done()
 * turns it into the chosen address. A newly created address is selected through addressToSelect,
 * which on_newAddress_clicked and selectNewAddress share.
 */
#include <qt/addressbookpage.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>

AddressBookSortFilterProxyModel::AddressBookSortFilterProxyModel(const QString& kind, QObject* parent)
    : QSortFilterProxyModel(parent), m_kind{kind}
{
    // Sorting and filtering are redone when the source changes, so an edited label can move its
    // row or hide it. A proxy row number should not be kept across an edit.
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

AddressBookSortFilterProxyModel::~AddressBookSortFilterProxyModel() = default;

// Turns a search text into a regular expression piece by piece. The result is not anchored, so it
// may match anywhere in a string: "a?c" becomes a[^/\\]c and is found inside "xxabcxx". An empty
// text gives an empty pattern, which matches everything.
QRegularExpression AddressBookSortFilterProxyModel::WildcardPattern(const QString& text)
{
    // Qt's own conversion treats only the slash as a separator; written out
    // here so that a backslash stops a wildcard too.
    QString rx;
    for (qsizetype i{0}; i < text.size(); ++i) {
        const QChar c{text[i]};
        if (c == '*') {
            rx += "[^/\\\\]*";
        } else if (c == '?') {
            rx += "[^/\\\\]";
        } else if (c == '[') {
            // The search starts two places on, so a ] directly after the [ belongs to the set:
            // "[]a]" is one set holding ] and a.
            const qsizetype close{text.indexOf(']', i + 2)};
            if (close < 0) {
                // Without a closing bracket the [ stands for itself, so a half-typed set still
                // gives a usable pattern.
                rx += "\\[";
                continue;
            }
            QString set{text.mid(i + 1, close - i - 1)};
            const bool negate{set.startsWith('!')};
            if (negate) set.remove(0, 1);
            // Backslashes are doubled first; in the other order the backslash put before a [ would
            // be doubled as well. Escaping [ keeps "[:" from opening a POSIX class. Ranges pass
            // through, so "[!a-c]" becomes [^a-c].
            set.replace("\\", "\\\\").replace("[", "\\[");
            rx += (negate ? "[^" : "[") + set + "]";
            // Resumes at the closing bracket, which the loop's increment then steps over.
            i = close;
        } else {
            rx += QRegularExpression::escape(QString{c});
        }
    }
    return QRegularExpression{rx, QRegularExpression::CaseInsensitiveOption};
}

bool AddressBookSortFilterProxyModel::filterAcceptsRow(int row, const QModelIndex& parent) const
{
    const QAbstractItemModel* const model{sourceModel()};
    const QModelIndex label{model->index(row, AddressTableModel::Label, parent)};
    // The type is tested first, so no search text can bring a row of the other tab into view.
    if (model->data(label, AddressTableModel::TypeRole).toString() != m_kind) return false;
    const QModelIndex address{model->index(row, AddressTableModel::Address, parent)};
    const QRegularExpression pattern{filterRegularExpression()};
    // A match in either column keeps the row. Until a search is typed the pattern is empty and
    // matches both.
    return model->data(address).toString().contains(pattern) || model->data(label).toString().contains(pattern);
}

AddressBookPage::AddressBookPage(const PlatformStyle* platformStyle, Mode mode_in, Tabs tab_in, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::AddressBookPage}, mode{mode_in}, tab{tab_in}
{
    setObjectName("AddressBookPage");
    resize(760, 380);
    auto* verticalLayout{new QVBoxLayout(this)};
    verticalLayout->setObjectName("verticalLayout");
    ui->labelExplanation = new QLabel(this);
    ui->labelExplanation->setObjectName("labelExplanation");
    ui->labelExplanation->setTextFormat(Qt::PlainText);
    ui->labelExplanation->setWordWrap(true);
    verticalLayout->addWidget(ui->labelExplanation);
    ui->searchLineEdit = new QLineEdit(this);
    ui->searchLineEdit->setObjectName("searchLineEdit");
    ui->searchLineEdit->setPlaceholderText(tr("Enter address or label to search"));
    verticalLayout->addWidget(ui->searchLineEdit);
    ui->tableView = new QTableView(this);
    ui->tableView->setObjectName("tableView");
    ui->tableView->setToolTip(tr("Right-click to edit address or label"));
    ui->tableView->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->tableView->setTabKeyNavigation(false);
    ui->tableView->setAlternatingRowColors(true);
    ui->tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui->tableView->setSortingEnabled(true);
    ui->tableView->verticalHeader()->setVisible(false);
    verticalLayout->addWidget(ui->tableView);
    auto* horizontalLayout{new QHBoxLayout()};
    horizontalLayout->setObjectName("horizontalLayout");
    const auto make_button{[this, horizontalLayout](const char* name, const QString& text, const QString& tip) {
        auto* button{new QPushButton(text, this)};
        button->setObjectName(name);
        button->setToolTip(tip);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in the
        // search field would then click one of them.
        button->setAutoDefault(false);
        horizontalLayout->addWidget(button);
        return button;
    }};
    ui->newAddress = make_button("newAddress", tr("&New"), tr("Create a new address"));
    ui->copyAddress = make_button("copyAddress", tr("&Copy"), tr("Copy the currently selected address to the clipboard"));
    ui->deleteAddress = make_button("deleteAddress", tr("&Delete"), tr("Delete the currently selected address from the list"));
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->exportButton = make_button("exportButton", tr("&Export"), tr("Export the data in the current tab to a file"));
    ui->closeButton = make_button("closeButton", tr("C&lose"), QString());
    ui->closeButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    verticalLayout->addLayout(horizontalLayout);
    // Connected by hand. The on_..._clicked names also follow the pattern of
    // QMetaObject::connectSlotsByName, so adding a call to that function could make one click run
    // a slot twice.
    connect(ui->newAddress, &QPushButton::clicked, this, &AddressBookPage::on_newAddress_clicked);
    connect(ui->copyAddress, &QPushButton::clicked, this, &AddressBookPage::on_copyAddress_clicked);
    connect(ui->deleteAddress, &QPushButton::clicked, this, &AddressBookPage::on_deleteAddress_clicked);
    connect(ui->exportButton, &QPushButton::clicked, this, &AddressBookPage::on_exportButton_clicked);

    const bool images{platformStyle->getImagesOnButtons()};
    ui->newAddress->setIcon(images ? platformStyle->SingleColorIcon(":/icons/add") : QIcon());
    ui->copyAddress->setIcon(images ? platformStyle->SingleColorIcon(":/icons/editcopy") : QIcon());
    ui->deleteAddress->setIcon(images ? platformStyle->SingleColorIcon(":/icons/remove") : QIcon());
    ui->exportButton->setIcon(images ? platformStyle->SingleColorIcon(":/icons/export") : QIcon());

    if (mode == ForSelection) {
        setWindowTitle(tab == SendingTab ? tr("Choose the address to send coins to")
                                         : tr("Choose the address to receive coins with"));
        connect(ui->tableView, &QTableView::doubleClicked, this, &QDialog::accept);
        // A double click accepts the dialog in this mode, so it must not open a cell editor as
        // well.
        ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
        ui->tableView->setFocus();
        ui->closeButton->setText(tr("C&hoose"));
        ui->exportButton->hide();
    }
    switch (tab) {
    case SendingTab:
        ui->labelExplanation->setText(tr("These are your Veltrix addresses for sending payments. Always check the "
                                         "amount and the receiving address before sending coins."));
        ui->deleteAddress->setVisible(true);
        ui->newAddress->setVisible(true);
        break;
    case ReceivingTab:
        ui->labelExplanation->setText(
            tr("These are your Veltrix addresses for receiving payments. Use the 'Create new receiving address' "
               "button in the receive tab to create new addresses.\nSigning is only possible with addresses of the "
               "type 'legacy'."));
        ui->deleteAddress->setVisible(false);
        ui->newAddress->setVisible(false);
        break;
    }

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("&Copy Address"), this, &AddressBookPage::on_copyAddress_clicked);
    contextMenu->addAction(tr("Copy &Label"), this, &AddressBookPage::onCopyLabelAction);
    contextMenu->addAction(tr("&Edit"), this, &AddressBookPage::onEditAction);
    // Offered on the sending tab alone, in line with the delete button, which the receiving tab
    // hides.
    if (tab == SendingTab) contextMenu->addAction(tr("&Delete"), this, &AddressBookPage::on_deleteAddress_clicked);

    connect(ui->tableView, &QWidget::customContextMenuRequested, this, &AddressBookPage::contextualMenu);
    // The button accepts in both modes, whether it reads Close or Choose. done() then decides
    // whether the result stays Accepted.
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    GUIUtil::handleCloseWindowShortcut(this);
}

// Frees just the struct of pointers. The widgets are children of the dialog, and Qt deletes them
// with it.
AddressBookPage::~AddressBookPage() { delete ui; }

void AddressBookPage::setModel(AddressTableModel* model_in)
{
    model = model_in;
    if (!model) return;

    // The tab picks the type string that filterAcceptsRow compares with, and it stays fixed for
    // the life of the proxy.
    proxyModel = new AddressBookSortFilterProxyModel(tab == ReceivingTab ? AddressTableModel::Receive
                                                                         : AddressTableModel::Send,
                                                     this);
    proxyModel->setSourceModel(model);
    // With the proxy as context object, the connection ends when the proxy is destroyed.
    connect(ui->searchLineEdit, &QLineEdit::textChanged, proxyModel, [this](const QString& text) {
        proxyModel->setFilterRegularExpression(AddressBookSortFilterProxyModel::WildcardPattern(text));
    });

    ui->tableView->setModel(proxyModel);
    ui->tableView->sortByColumn(0, Qt::AscendingOrder);
    // The header takes its sections from the model, so the resize modes can be set only after the
    // view has it.
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Label, QHeaderView::Stretch);
    ui->tableView->horizontalHeader()->setSectionResizeMode(AddressTableModel::Address, QHeaderView::ResizeToContents);

    // Setting the view's model creates its selection model, so this connection has to come after
    // that call. Before it selectionModel() is null, which is what the tests in the other methods
    // catch.
    connect(ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AddressBookPage::selectionChanged);
    // Connected after setSourceModel, and Qt calls slots in the order of connection. The proxy has
    // therefore taken in a new row by the time selectNewAddress maps it.
    connect(model, &AddressTableModel::rowsInserted, this, &AddressBookPage::selectNewAddress);

    // Nothing is selected yet and no signal has fired, so this call puts the copy and delete
    // buttons in their disabled state.
    selectionChanged();
    updateTitleWithWalletName();
}

void AddressBookPage::updateTitleWithWalletName()
{
    // The constructor has already set a title for selection mode, and it is kept. In editing mode
    // the model must be set, as its wallet name is read without a test.
    if (mode != ForEditing) return;
    const QString name{model->GetWalletDisplayName()};
    setWindowTitle(tab == SendingTab ? tr("Sending addresses - %1").arg(name)
                                     : tr("Receiving addresses - %1").arg(name));
}

void AddressBookPage::on_copyAddress_clicked() { GUIUtil::copyEntryData(ui->tableView, AddressTableModel::Address); }

void AddressBookPage::onCopyLabelAction() { GUIUtil::copyEntryData(ui->tableView, AddressTableModel::Label); }

void AddressBookPage::onEditAction()
{
    if (!model || !ui->tableView->selectionModel()) return;
    const QModelIndexList indexes{ui->tableView->selectionModel()->selectedRows()};
    if (indexes.isEmpty()) return;

    auto* dlg{new EditAddressDialog(
        tab == SendingTab ? EditAddressDialog::EditSendingAddress : EditAddressDialog::EditReceivingAddress, this)};
    dlg->setModel(model);
    // The dialog is given the table model, not the proxy, so the row must be mapped. With sorting
    // and the type filter in between, view row 0 may be row 5 of the table.
    const QModelIndex origIndex{proxyModel->mapToSource(indexes.at(0))};
    dlg->loadRow(origIndex.row());
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void AddressBookPage::on_newAddress_clicked()
{
    if (!model || tab == ReceivingTab) return;

    EditAddressDialog dlg(EditAddressDialog::NewSendingAddress, this);
    dlg.setModel(model);
    // exec() runs its own event loop, so rowsInserted can fire before it returns. addressToSelect
    // is not set for this address at that point, and selectNewAddress lets the row pass; hence the
    // search below.
    if (dlg.exec() != QDialog::Accepted) return;
    addressToSelect = dlg.getAddress();
    // The row normally arrived while the dialog was open.
    const QModelIndexList hits{proxyModel->match(proxyModel->index(0, AddressTableModel::Address), Qt::EditRole,
                                                 addressToSelect, 1, Qt::MatchExactly)};
    // With no hit, addressToSelect stays set and selectNewAddress selects the row if it is
    // inserted later. On a hit it is cleared so that a later insertion does not move the
    // selection. The search runs on the proxy, so a row hidden by the search text is not found.
    if (!hits.isEmpty()) {
        ui->tableView->setFocus();
        ui->tableView->selectRow(hits.at(0).row());
        addressToSelect.clear();
    }
}

void AddressBookPage::on_deleteAddress_clicked()
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel()) return;
    const QModelIndexList indexes{table->selectionModel()->selectedRows()};
    // The view's model is the proxy, which maps the row to the source itself, so no mapping is
    // needed here. Single selection means that the first index is the whole selection.
    if (!indexes.isEmpty()) table->model()->removeRow(indexes.at(0).row());
}

void AddressBookPage::selectionChanged()
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel()) return;

    // Runs on every selection change and once from setModel. Without a selection, copy and delete
    // have nothing to act on and are disabled.
    if (table->selectionModel()->hasSelection()) {
        switch (tab) {
        case SendingTab:
            ui->deleteAddress->setEnabled(true);
            ui->deleteAddress->setVisible(true);
            break;
        case ReceivingTab:
            ui->deleteAddress->setEnabled(false);
            ui->deleteAddress->setVisible(false);
            break;
        }
        ui->copyAddress->setEnabled(true);
    } else {
        ui->deleteAddress->setEnabled(false);
        ui->copyAddress->setEnabled(false);
    }
}

void AddressBookPage::done(int retval)
{
    QTableView* table{ui->tableView};
    if (!table->selectionModel() || !table->model()) return;

    // QDialog's accept() and reject() both end here, so the selected address is stored even when
    // the dialog is cancelled; the result code is what tells the two apart. Single selection means
    // the loop runs at most once.
    for (const QModelIndex& index : table->selectionModel()->selectedRows(AddressTableModel::Address)) {
        chosenAddress = table->model()->data(index).toString();
    }
    // Accepting without a selected address must not look like a choice, so the result becomes
    // Rejected. This holds for the Close button in editing mode too.
    if (chosenAddress.isEmpty()) retval = Rejected;
    QDialog::done(retval);
}

void AddressBookPage::on_exportButton_clicked()
{
    const QString filename{GUIUtil::getSaveFileName(this, tr("Export Address List"), QString(),
                                                    tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr)};
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    // The writer gets the proxy, so the rows on offer are those of this tab that pass the current
    // search, in the order shown.
    writer.setModel(proxyModel);
    // These headings are not translated, unlike the texts of the dialog, so the column names in
    // the file do not depend on the user's language.
    writer.addColumn("Label", AddressTableModel::Label, Qt::EditRole);
    writer.addColumn("Address", AddressTableModel::Address, Qt::EditRole);
    if (!writer.write()) {
        QMessageBox::critical(this, tr("Exporting Failed"),
                              tr("There was an error trying to save the address list to %1. Please try again.")
                                  .arg(filename));
    }
}

void AddressBookPage::contextualMenu(const QPoint& point)
{
    // For a scroll area such as the table the signal gives viewport coordinates, which indexAt
    // expects. Below the last row the index is invalid and no menu opens. The index is used for
    // nothing else: the actions work on the selected row, and a right press on a row selects it
    // first.
    const QModelIndex index{ui->tableView->indexAt(point)};
    if (index.isValid()) contextMenu->exec(QCursor::pos());
}

// Covers a row that arrives after on_newAddress_clicked has stored its address. Of a batch, the
// first inserted row alone is compared.
void AddressBookPage::selectNewAddress(const QModelIndex& parent, int begin, int /*end*/)
{
    const QModelIndex idx{proxyModel->mapFromSource(model->index(begin, AddressTableModel::Address, parent))};
    // The mapped index is invalid when the proxy filters the row out, for instance under a search
    // text that does not match it. The address then stays pending and nothing is selected.
    if (idx.isValid() && idx.data(Qt::EditRole).toString() == addressToSelect) {
        ui->tableView->setFocus();
        ui->tableView->selectRow(idx.row());
        addressToSelect.clear();
    }
}
