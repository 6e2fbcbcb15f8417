// The small modal dialog in which the user types or pastes a payment URI. It
// closes with OK only on text that parses as a payment URI; the payment
// server checks the rest (the address's network, the messages).
#ifndef VELTRIX_QT_OPENURIDIALOG_H
#define VELTRIX_QT_OPENURIDIALOG_H

#include <QDialog>
#include <QString>

#include <memory>

class PlatformStyle;
class QDialogButtonBox;
class QEvent;
class QLabel;
class QToolButton;
class QValidatedLineEdit;

class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~OpenURIDialog() override;

    // The field's text as typed, not trimmed.
    QString getURI() const;

protected Q_SLOTS:
    void changeEvent(QEvent* e) override;
    void accept() override;

private:
    struct Form {
        QLabel* label;
        QValidatedLineEdit* uriEdit;
        QToolButton* pasteButton;
        QDialogButtonBox* buttonBox;
    };
    std::unique_ptr<Form> ui;
    const PlatformStyle* m_platform_style;
};

#endif // VELTRIX_QT_OPENURIDIALOG_H
