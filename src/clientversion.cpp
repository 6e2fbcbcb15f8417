#include <clientversion.h>

#include <tinyformat.h>

#include <string>
#include <vector>

const std::string CLIENT_NAME(USER_AGENT_NAME);

namespace {

// The translation of a literal, formatted; falls back to the literal when the
// translation does not fit the arguments. The literal itself is checked
// against the arguments when the program is built.
template <typename... Args>
std::string Translated(const TranslateFn& translate, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    // Looked up with the placeholders still in the text; the arguments go in afterwards, so the
    // hook is asked for a fixed string.
    const std::string translated = TranslatableLiteral{fmt.fmt, &translate}.Translate();
    try {
        return tinyformat::format(translated.c_str(), args...);
    } catch (const tinyformat::format_error&) {
        return tinyformat::format(fmt, args...);
    }
}

std::string InAngleBrackets(const char* address) { return tinyformat::format("<%s>", address); }

} // namespace

std::string FormatFullVersion()
{
    // Built on the first call and kept. The language makes this initialisation thread-safe, and
    // each caller gets a copy.
    static const std::string full_version{
        tinyformat::format("v%d.%d.%d", CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_BUILD)};
    return full_version;
}

std::string FormatSubVersion(const std::string& name, int nClientVersion, const std::vector<std::string>& comments)
{
    std::string comment_part;
    if (!comments.empty()) {
        std::string joined;
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i > 0) joined += "; ";
            joined += comments[i];
        }
        comment_part = tinyformat::format("(%s)", joined);
    }
    // For 310001: 310001 / 10000 = 31, 3100 % 100 = 0 and 310001 % 100 = 1, so "31.0.1".
    const std::string version = tinyformat::format("%d.%d.%d", nClientVersion / 10000, (nClientVersion / 100) % 100, nClientVersion % 100);
    return tinyformat::format("/%s:%s%s/", name, version, comment_part);
}

std::string CopyrightHolders(const std::string& strPrefix, const TranslateFn& translate)
{
    const std::string holders = Translated(translate, COPYRIGHT_HOLDERS, COPYRIGHT_HOLDERS_SUBSTITUTION);
    std::string result = strPrefix + holders;
    // A translation may have dropped the product name; the fixed line keeps
    // the notice naming its holders.
    if (holders.find(COPYRIGHT_HOLDERS_SUBSTITUTION) == std::string::npos) {
        // The prefix is repeated, so the years also stand before the fixed holder text.
        result += "\n" + strPrefix + COPYRIGHT_HOLDERS_FALLBACK;
    }
    return result;
}

std::string LicenseInfo(const TranslateFn& translate)
{
    const std::string copyright = Translated(translate, "Copyright (C) %i-%i", COPYRIGHT_FIRST_YEAR, COPYRIGHT_YEAR) + " ";
    return CopyrightHolders(copyright, translate) +
           "\n\n" +
           Translated(translate, "Please contribute if you find %s useful. Visit %s for further information about the software.",
                      PACKAGE_NAME, InAngleBrackets(PACKAGE_URL)) +
           "\n" +
           Translated(translate, "The source code is available from %s.", InAngleBrackets(PACKAGE_SOURCE_URL)) +
           "\n\n" +
           Translated(translate, "This is experimental software.") +
           "\n" +
           Translated(translate, "Distributed under the MIT software license, see %s.", InAngleBrackets(PACKAGE_LICENSE_URL)) +
           "\n";
}
