// How typed passphrases leave a widget: from the field's text through one
// UTF-8 byte array into a SecureString, with no std::string on the way and
// the byte array wiped before it is released. The passphrase dialog and the
// wallet activities share these. GUI thread, as the widgets they read.
#ifndef VELTRIX_QT_SECUREPASSPHRASE_H
#define VELTRIX_QT_SECUREPASSPHRASE_H

#include <support/allocators/secure.h>

#include <QByteArray>
#include <QString>

namespace GUIUtil {

// Room every passphrase holder reserves before anything is copied in.
inline constexpr size_t PASSPHRASE_RESERVE{1024};

// Replaces out by bytes (out reserves PASSPHRASE_RESERVE first) and zeroes
// every byte of bytes; its size stays.
void MoveIntoSecureString(QByteArray& bytes, SecureString& out);

// Replaces out by the UTF-8 form of text.
void TextToSecureString(const QString& text, SecureString& out);

} // namespace GUIUtil

#endif // VELTRIX_QT_SECUREPASSPHRASE_H
