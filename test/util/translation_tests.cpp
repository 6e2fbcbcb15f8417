#include <util/translation.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A hook of the tests' own: G_TRANSLATION_FUN stays empty in this program, as
// in the daemon.
TranslateFn g_test_hook;

constexpr TranslatableLiteral T(const char* literal) { return {literal, &g_test_hook}; }

class TranslationTests : public ::testing::Test
{
protected:
    void SetUp() override { g_test_hook = nullptr; }
    void TearDown() override { g_test_hook = nullptr; }
    static void UseCatalogue(std::map<std::string, std::string> catalogue)
    {
        g_test_hook = [catalogue = std::move(catalogue)](const char* text) {
            const auto it = catalogue.find(text);
            return it == catalogue.end() ? std::string(text) : it->second;
        };
    }
};

TEST_F(TranslationTests, LiteralsAndConcatenation)
{
    // The program's own hook is empty here: both halves are the literal.
    const bilingual_str plain = _("Done loading");
    EXPECT_EQ(plain.original, "Done loading");
    EXPECT_EQ(plain.translated, "Done loading");
    EXPECT_EQ(bilingual_str(TranslatableLiteral{"x", nullptr}).translated, "x");

    UseCatalogue({{"Error: ", "Fehler: "}, {"Error: disk", "WRONG"}, {" (retry)", " (erneut)"}});
    const bilingual_str tr = T("Error: ");
    EXPECT_EQ(tr.original, "Error: ");
    EXPECT_EQ(tr.translated, "Fehler: ");

    // Each half is joined on its own; the literal alone is translated.
    const bilingual_str cause{"disk", "Platte"};
    const bilingual_str joined = T("Error: ") + cause;
    EXPECT_EQ(joined.original, "Error: disk");
    EXPECT_EQ(joined.translated, "Fehler: Platte");
    const bilingual_str appended = cause + T(" (retry)");
    EXPECT_EQ(appended.original, "disk (retry)");
    EXPECT_EQ(appended.translated, "Platte (erneut)");
    bilingual_str acc = Untranslated("a");
    acc += bilingual_str{"b", "B"};
    acc = acc + Untranslated("c");
    EXPECT_EQ(acc.original, "abc");
    EXPECT_EQ(acc.translated, "aBc");
}

TEST_F(TranslationTests, BilingualFormat)
{
    const bilingual_str cause{"disk full", "Platte voll"};

    // Without a hook both halves use the same format, but a bilingual
    // argument still gives its translated half to the translated text.
    bilingual_str msg = tinyformat::format(T("Error: %s"), cause);
    EXPECT_EQ(msg.original, "Error: disk full");
    EXPECT_EQ(msg.translated, "Error: Platte voll");

    UseCatalogue({{"Error: %s", "Fehler: %s"}, {"%s of %d", "%2$d: %1$s"}, {"Bad %s", "Kaputt %s %s"}});
    msg = tinyformat::format(T("Error: %s"), cause);
    EXPECT_EQ(msg.original, "Error: disk full");
    EXPECT_EQ(msg.translated, "Fehler: Platte voll");

    // A translation may reorder its arguments; plain arguments fill both.
    msg = tinyformat::format(T("%s of %d"), std::string("block"), 7);
    EXPECT_EQ(msg.original, "block of 7");
    EXPECT_EQ(msg.translated, "7: block");

    // A translation that does not fit the arguments falls back to the
    // English format instead of failing the message.
    msg = tinyformat::format(T("Bad %s"), cause);
    EXPECT_EQ(msg.original, "Bad disk full");
    EXPECT_EQ(msg.translated, "Bad Platte voll");

    // A translatable literal as an argument prints its translation.
    msg = tinyformat::format(T("[%s]"), T("Error: %s"));
    EXPECT_EQ(msg.original, "[Fehler: %s]");

    msg = tinyformat::format(_("100%%"));
    EXPECT_EQ(msg.original, "100%");
    EXPECT_EQ(msg.translated, "100%");
}

TEST_F(TranslationTests, HookExceptionPropagates)
{
    g_test_hook = [](const char*) -> std::string { throw std::runtime_error("catalogue broken"); };
    EXPECT_THROW(tinyformat::format(T("x %d"), 1), std::runtime_error);
}

} // namespace
