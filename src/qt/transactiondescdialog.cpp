/*
 * Lays out a read-only text pane above a Close button and fills it from one model index. setupUi
 * creates the widgets; the constructor then sets the title and the HTML, reading the index only
 * there and not keeping it.
 */
#include <qt/transactiondescdialog.h>

#include <qt/guiutil.h>
#include <qt/transactiontablemodel.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QModelIndex>
#include <QTextEdit>
#include <QVBoxLayout>

// The child widgets belong to the dialog through Qt's parent links; the pointers stored here own
// nothing.
void Ui_TransactionDescDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName("TransactionDescDialog");
    dialog->resize(620, 250);
    dialog->setWindowTitle(QCoreApplication::translate("TransactionDescDialog", "Transaction details"));
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    detailText = new QTextEdit(dialog);
    detailText->setObjectName("detailText");
    detailText->setReadOnly(true);
    detailText->setToolTip(QCoreApplication::translate("TransactionDescDialog", "This pane shows a detailed description of the transaction"));
    verticalLayout->addWidget(detailText);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout->addWidget(buttonBox);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    // The Close button has the reject role, so a click arrives here.
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

TransactionDescDialog::TransactionDescDialog(const QModelIndex& idx, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{std::make_unique<Ui_TransactionDescDialog>()}
{
    // Must run first: detailText is null until then, and the generic title set there is replaced
    // next.
    ui->setupUi(this);
    setWindowTitle(tr("Details for %1").arg(idx.data(TransactionTableModel::TxIdRole).toString()));
    ui->detailText->setHtml(idx.data(TransactionTableModel::DetailsHtmlRole).toString());
    GUIUtil::handleCloseWindowShortcut(this);
}

// Frees the struct of pointers; the widgets go with their parent.
TransactionDescDialog::~TransactionDescDialog() = default;
