// The dialog in which the user types a payment URI.
#ifndef VELTRIX_QT_OPENURIDIALOG_H
#define VELTRIX_QT_OPENURIDIALOG_H

#include <QDialog>
#include <QString>

class PlatformStyle;
class QLineEdit;

class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent);
    QString getURI() const;

private:
    QLineEdit* m_uri_edit;
};

#endif // VELTRIX_QT_OPENURIDIALOG_H
