#include <qt/securepassphrase.h>

#include <support/cleanse.h>

namespace GUIUtil {

void MoveIntoSecureString(QByteArray& bytes, SecureString& out)
{
    out.clear();
    out.reserve(PASSPHRASE_RESERVE);
    // The caller's array is its own (a fresh toUtf8()); were it shared,
    // data() would detach and the zeroing miss the sibling's bytes.
    char* data{bytes.data()};
    out.assign(data, static_cast<size_t>(bytes.size()));
    MemoryCleanse(data, static_cast<size_t>(bytes.size()));
}

void TextToSecureString(const QString& text, SecureString& out)
{
    QByteArray utf8{text.toUtf8()};
    MoveIntoSecureString(utf8, out);
}

} // namespace GUIUtil
