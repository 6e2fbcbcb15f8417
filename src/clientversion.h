// The texts by which the programs identify themselves: the full version text
// of the build, the user agent the node announces to its peers, and the
// copyright and licence notice printed with the version. Every value comes
// from the build settings in veltrix-build-config.h.
//
// The notice's texts are translated through the process's translation hook
// (only the GUI has one); a translation that does not fit its arguments falls
// back to the English text. Thread-safe: the functions read only constants
// and build a new text on each call.
#ifndef VELTRIX_CLIENTVERSION_H
#define VELTRIX_CLIENTVERSION_H

#include <util/translation.h>

#include <veltrix-build-config.h>

#include <string>
#include <vector>

static_assert(CLIENT_VERSION_MINOR >= 0 && CLIENT_VERSION_MINOR < 100, "the minor version takes two digits");
static_assert(CLIENT_VERSION_BUILD >= 0 && CLIENT_VERSION_BUILD < 100, "the build number takes two digits");

// major * 10000 + minor * 100 + build: 310001 for 31.0.1.
inline constexpr int CLIENT_VERSION{10000 * CLIENT_VERSION_MAJOR + 100 * CLIENT_VERSION_MINOR + CLIENT_VERSION_BUILD};

// The user-agent name ("Veltrix").
extern const std::string CLIENT_NAME;

// "v" and the dotted version: "v31.0.1".
std::string FormatFullVersion();

// The user agent "/name:major.minor.build(comments)/"; the comments are joined
// with "; " and the parentheses appear only when there are comments. The
// caller checks the comments' characters and the total length.
std::string FormatSubVersion(const std::string& name, int nClientVersion, const std::vector<std::string>& comments);

// The holder line, preceded by strPrefix; when the translated line lacks the
// product name, a second line with the fixed holder text follows.
std::string CopyrightHolders(const std::string& strPrefix, const TranslateFn& translate = G_TRANSLATION_FUN);

// The multi-line copyright and licence notice, ending with a line feed;
// callers wrap it to their line width.
std::string LicenseInfo(const TranslateFn& translate = G_TRANSLATION_FUN);

#endif // VELTRIX_CLIENTVERSION_H
