// The two validators of address fields. The entry validator runs on every
// edit: it strips white space (a pasted address loses its spaces and line
// breaks) and refuses characters no address has. The check validator
// decides on the whole text against the active network. GUI thread only.
#ifndef VELTRIX_QT_VELTRIXADDRESSVALIDATOR_H
#define VELTRIX_QT_VELTRIXADDRESSVALIDATOR_H

#include <QValidator>

class VeltrixAddressEntryValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VeltrixAddressEntryValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

class VeltrixAddressCheckValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VeltrixAddressCheckValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

#endif // VELTRIX_QT_VELTRIXADDRESSVALIDATOR_H
