#include <qt/openuridialog.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QVBoxLayout>

OpenURIDialog::OpenURIDialog(const PlatformStyle*, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_uri_edit{new QLineEdit(this)}
{
    setWindowTitle(tr("Open URI"));
    auto* layout{new QVBoxLayout(this)};
    layout->addWidget(m_uri_edit);
    auto* buttons{new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)};
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString OpenURIDialog::getURI() const { return m_uri_edit->text(); }
