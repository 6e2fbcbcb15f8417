/*
 * Builds a one-field dialog in code and guards its OK button with a parse of the text. The button
 * box calls accept, which parses what getURI returns: success ends the dialog, failure marks the
 * field and leaves the dialog open for a correction. The parsed recipient is dropped, so a caller
 * takes the text itself from getURI.
 */
#include <qt/openuridialog.h>

#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsrecipient.h>

#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

OpenURIDialog::OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{std::make_unique<Form>()}, m_platform_style{platformStyle}
{
    setObjectName(QStringLiteral("OpenURIDialog"));
    setWindowTitle(tr("Open veltrix URI"));
    resize(564, 109);
    auto* layout{new QVBoxLayout(this)};
    auto* row{new QHBoxLayout()};
    // The label, the field and both button widgets have the dialog as parent, which deletes them;
    // Form holds plain pointers.
    ui->label = new QLabel(tr("URI:"), this);
    ui->label->setObjectName(QStringLiteral("label"));
    ui->uriEdit = new QValidatedLineEdit(this);
    ui->uriEdit->setObjectName(QStringLiteral("uriEdit"));
    // A placeholder is not text: getURI returns an empty string while the field is untouched.
    ui->uriEdit->setPlaceholderText(QStringLiteral("vtr:"));
    ui->pasteButton = new QToolButton(this);
    ui->pasteButton->setObjectName(QStringLiteral("pasteButton"));
    ui->pasteButton->setToolTip(tr("Paste address from clipboard"));
    ui->pasteButton->setIconSize(QSize(22, 22));
    row->addWidget(ui->label);
    row->addWidget(ui->uriEdit);
    row->addWidget(ui->pasteButton);
    layout->addLayout(row);
    // The expanding spacer takes up extra height, so the buttons stay at the bottom when the
    // dialog grows.
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    ui->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ui->buttonBox->setObjectName(QStringLiteral("buttonBox"));
    ui->buttonBox->setOrientation(Qt::Horizontal);
    layout->addWidget(ui->buttonBox);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &OpenURIDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    if (m_platform_style) ui->pasteButton->setIcon(m_platform_style->SingleColorIcon(":/icons/editpaste"));
    // Inserts at the cursor, over a selection, never over the whole field.
    connect(ui->pasteButton, &QToolButton::clicked, ui->uriEdit, &QLineEdit::paste);
    GUIUtil::handleCloseWindowShortcut(this);
}

OpenURIDialog::~OpenURIDialog() = default;

QString OpenURIDialog::getURI() const { return ui->uriEdit->text(); }

void OpenURIDialog::accept()
{
    SendCoinsRecipient rcp;
    if (GUIUtil::parsePaymentURI(getURI(), &rcp)) {
        QDialog::accept();
    } else {
        ui->uriEdit->setValid(false);
    }
}

void OpenURIDialog::changeEvent(QEvent* e)
{
    // The icon was made under the old palette, so it is made again when the palette changes;
    // without a platform style there is no icon to renew.
    if (e->type() == QEvent::PaletteChange && m_platform_style) {
        ui->pasteButton->setIcon(m_platform_style->SingleColorIcon(":/icons/editpaste"));
    }
    QDialog::changeEvent(e);
}
