/*
 * Judges address text for Qt input fields: one class tidies the text and tests it character by
 * character without decoding it, and the other hands the text as it is to IsValidDestinationString
 * for the final answer.
 */
#include <qt/veltrixaddressvalidator.h>

#include <key_io.h>

VeltrixAddressEntryValidator::VeltrixAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State VeltrixAddressEntryValidator::validate(QString& input, int& /*pos*/) const
{
    if (input.isEmpty()) return QValidator::Intermediate;

    // Qt does not count the zero-width characters as space, yet they come
    // with pasted text.
    input.removeIf([](QChar ch) { return ch.isSpace() || ch == QChar{0x200B} || ch == QChar{0xFEFF}; });

    for (const QChar ch : input) {
        const char16_t c{ch.unicode()};
        const bool digit{c >= u'0' && c <= u'9'};
        const bool lower{c >= u'a' && c <= u'z'};
        const bool upper{c >= u'A' && c <= u'Z' && c != u'I' && c != u'O'};
        if (!digit && !lower && !upper) return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

VeltrixAddressCheckValidator::VeltrixAddressCheckValidator(QObject* parent) : QValidator(parent) {}

QValidator::State VeltrixAddressCheckValidator::validate(QString& input, int& /*pos*/) const
{
    return IsValidDestinationString(input.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
}
