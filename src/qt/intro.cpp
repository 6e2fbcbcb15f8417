#include <qt/intro.h>

#include <common/args.h>
#include <qt/guiutil.h>

#include <QSettings>

#include <exception>

bool Intro::showIfNeeded(bool& did_show_intro, int64_t&)
{
    did_show_intro = false;
    if (!g_args.GetArg("-datadir", "").empty()) return true;
    // Without HOME the default cannot be known; the configuration step
    // reports that to the user, so only the reading is done here.
    try {
        (void)QSettings{}.value("strDataDir", GUIUtil::getDefaultDataDirectory());
    } catch (const std::exception&) {
    }
    return true;
}
