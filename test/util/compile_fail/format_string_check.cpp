// Compiled by CTest only, never linked: each FAIL_* case must be refused by
// the build-time check of format literals, and the file without any FAIL_*
// macro must compile.
#include <tinyformat.h>
#include <util/translation.h>

#include <iostream>
#include <string>

void Uses()
{
    const std::string s{"x"};
#if defined(FAIL_TOO_FEW_ARGS)
    (void)tinyformat::format("%s %s", s);
#elif defined(FAIL_TOO_MANY_ARGS)
    (void)tinyformat::format("%s", s, 1);
#elif defined(FAIL_STAR_TAKES_ARG)
    (void)tinyformat::format("%*d", 5);
#elif defined(FAIL_POSITIONAL_OUT_OF_RANGE)
    (void)tinyformat::format("%2$s", s);
#elif defined(FAIL_STREAM_ENTRY)
    tinyformat::format(std::cout, "%d %d\n", 1);
#elif defined(FAIL_BILINGUAL_ENTRY)
    (void)tinyformat::format(_("Cannot open %s: %s"), s);
#elif defined(FAIL_MALFORMED)
    (void)tinyformat::format("100%", 1);
#elif defined(FAIL_BILINGUAL_ARG_IN_PLAIN_FORMAT)
    (void)tinyformat::format("%s", Untranslated("x"));
#else
    // The control: everything the formatter accepts for these counts.
    (void)tinyformat::format("100%%");
    (void)tinyformat::format("%s=%d", s, 2);
    (void)tinyformat::format("%*d|%-*s", 5, 1, 3, s);
    (void)tinyformat::format("%2$s %1$s", s, s);
    (void)tinyformat::format("%1$s", s, 2);
    (void)tinyformat::format("%5%", 42);
    tinyformat::format(std::cout, "%s\n", s);
    (void)tinyformat::format(_("Error: %s"), Untranslated(s));
    (void)tinyformat::format(_("%s %d %d%% %d %d %d %s %d %d%% %d %d %d %d %d %d %d%% %d %d"),
                             s, 1, 2, 3, 4, 5, s, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
#endif
}
