// A line edit that marks invalid content with a red border, but only once
// editing ends: typing always shows it valid. Besides its own validator it can
// run a check validator (not owned) on the whole text. GUI thread only.
#ifndef VELTRIX_QT_QVALIDATEDLINEEDIT_H
#define VELTRIX_QT_QVALIDATEDLINEEDIT_H

#include <QLineEdit>

class QValidator;

class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent);
    void clear();
    // Stores the validator (the caller keeps it alive) and checks at once.
    void setCheckValidator(const QValidator* v);
    // The check validator's answer when one is set and accepts the text,
    // else the mark; a disabled edit still answers from its check validator.
    bool isValid();

protected:
    void focusInEvent(QFocusEvent* evt) override;
    void focusOutEvent(QFocusEvent* evt) override;

private:
    bool valid{true};
    const QValidator* checkValidator{nullptr};

public Q_SLOTS:
    void setText(const QString&);
    void setValid(bool valid);
    void setEnabled(bool enabled);

Q_SIGNALS:
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

private Q_SLOTS:
    void markValid();
    void checkValidity();
};

#endif // VELTRIX_QT_QVALIDATEDLINEEDIT_H
