#include <clientversion.h>

#include <gtest/gtest.h>

#include <tinyformat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(ClientVersionTests, UserAgent)
{
    using V = std::vector<std::string>;
    struct Case {
        int version;
        V comments;
        std::string user_agent;
    };
    const Case cases[] = {
        {310001, {}, "/Veltrix:31.0.1/"},
        {310001, {"x"}, "/Veltrix:31.0.1(x)/"},
        {310001, {"a", "b"}, "/Veltrix:31.0.1(a; b)/"},
        {310001, {""}, "/Veltrix:31.0.1()/"}, // one empty comment still gets its parentheses
        {310001, {"", ""}, "/Veltrix:31.0.1(; )/"},
        {250100, {}, "/Veltrix:25.1.0/"},
        {99, {}, "/Veltrix:0.0.99/"},
        {1234567, {}, "/Veltrix:123.45.67/"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatSubVersion("Veltrix", c.version, c.comments), c.user_agent) << c.version;
}

TEST(ClientVersionTests, VersionTextsAgree)
{
    // This build is 31.0.1.
    EXPECT_EQ(CLIENT_VERSION, 310001);
    EXPECT_EQ(FormatFullVersion(), "v31.0.1");
    EXPECT_EQ(CLIENT_NAME, "Veltrix");
    EXPECT_EQ(FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, {}), "/" + CLIENT_NAME + ":" + FormatFullVersion().substr(1) + "/");
}

const TranslateFn NO_TRANSLATION;

TranslateFn Catalogue(std::map<std::string, std::string> entries)
{
    return [entries = std::move(entries)](const char* text) {
        const auto it = entries.find(text);
        return it == entries.end() ? std::string(text) : it->second;
    };
}

// The per-build settings as this build has them.
const std::string HOLDERS = tinyformat::format(COPYRIGHT_HOLDERS, COPYRIGHT_HOLDERS_SUBSTITUTION);
const std::string YEARS = tinyformat::format("%i-%i", COPYRIGHT_FIRST_YEAR, COPYRIGHT_YEAR);

TEST(ClientVersionTests, CopyrightHolders)
{
    EXPECT_EQ(COPYRIGHT_HOLDERS_SUBSTITUTION, std::string{"Veltrix"});
    EXPECT_EQ(CopyrightHolders(""), HOLDERS);
    EXPECT_EQ(CopyrightHolders("(C) "), "(C) " + HOLDERS);

    // A translation that keeps the product name is used alone.
    const TranslateFn keeps = Catalogue({{"The %s developers", "Die %s-Entwickler"}});
    EXPECT_EQ(CopyrightHolders("", keeps), "Die Veltrix-Entwickler");
    // One that loses it (here by printing none of the name) gets the fixed
    // holder line after it, with the prefix.
    const TranslateFn loses = Catalogue({{"The %s developers", "Les développeurs%.0s"}});
    EXPECT_EQ(CopyrightHolders("> ", loses), "> Les développeurs\n> " COPYRIGHT_HOLDERS_FALLBACK);
    // One that does not fit the argument falls back to the English text.
    const TranslateFn broken = Catalogue({{"The %s developers", "%s %s"}});
    EXPECT_EQ(CopyrightHolders("", broken), HOLDERS);
}

TEST(ClientVersionTests, LicenseInfo)
{
    const std::string expected =
        "Copyright (C) " + YEARS + " " + HOLDERS + "\n"
        "\n"
        "Please contribute if you find " PACKAGE_NAME " useful. Visit <" PACKAGE_URL "> for further information about the software.\n"
        "The source code is available from <" PACKAGE_SOURCE_URL ">.\n"
        "\n"
        "This is experimental software.\n"
        "Distributed under the MIT software license, see <" PACKAGE_LICENSE_URL ">.\n";
    EXPECT_EQ(LicenseInfo(), expected);
    EXPECT_EQ(LicenseInfo(NO_TRANSLATION), expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 7);

    // Translated sentences are used; the fixed holder line adds the eighth
    // line feed and carries the translated copyright prefix too.
    const TranslateFn german = Catalogue({
        {"Copyright (C) %i-%i", "Urheberrecht (C) %i-%i"},
        {"The %s developers", "Die Entwickler%.0s"},
        {"This is experimental software.", "Dies ist experimentelle Software."},
    });
    const std::string translated = LicenseInfo(german);
    EXPECT_EQ(translated.substr(0, translated.find("\n\n")),
              "Urheberrecht (C) " + YEARS + " Die Entwickler\nUrheberrecht (C) " + YEARS + " " COPYRIGHT_HOLDERS_FALLBACK);
    EXPECT_NE(translated.find("\nDies ist experimentelle Software.\n"), std::string::npos);
    EXPECT_EQ(std::count(translated.begin(), translated.end(), '\n'), 8);
    EXPECT_EQ(translated.back(), '\n');
}

} // namespace
