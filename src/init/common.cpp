/*
 * Moves the logging settings from an ArgsManager into the logger that LogInstance() returns; that
 * logger and g_log_ips are the state these functions share. Layout switches are plain assignments
 * that cannot fail, whereas category and level values are checked one by one and reported through
 * util::Result. Opening the log comes last, because it acts on the file path, the print-to-file
 * switch and the shrink default that the earlier steps settled. Bad settings come back to the
 * caller as values, and the callbacks that show messages to the user are optional.
 */
#include <init/common.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <stdexcept>

#include <string>
#include <system_error>
#include <vector>

namespace init {

// The defaults in these help texts are written out by hand and a second time as the fallback
// values in SetLoggingOptions. A change to one side must be made on the other, or the help
// describes behaviour the node does not have.
void AddLoggingArgs(ArgsManager& argsman)
{
    // The one logging option listed under the general options; the others go to the debugging
    // category. Its negated form, -nodebuglogfile, is what SetLoggingOptions looks for to turn the
    // file off.
    argsman.AddArg("-debuglogfile=<file>",
                   tinyformat::format("Specify location of debug log file (default: %s). Relative paths will be "
                                      "prefixed by a net-specific datadir location. Pass -nodebuglogfile to disable "
                                      "writing the log to a file.",
                                      "debug.log"),
                   ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // The list of categories is asked from the logger while the option is registered, so a
    // category added there appears in the help without a change here.
    argsman.AddArg("-debug=<category>",
                   "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If "
                   "<category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If "
                   "<category> is 0 or \"none\", any other categories are ignored. Other valid values for <category> "
                   "are: " +
                       LogInstance().LogCategoriesString() +
                       ". This option can be specified multiple times to output multiple categories.",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-debugexclude=<category>",
                   "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to "
                   "output debug and trace logging for all categories except the specified category. This option can "
                   "be specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-logips", tinyformat::format("Include IP addresses in log output (default: %u)", 0),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    // NO_NEGATION and VALUE_REQUIRED are there because neither -nologlevel nor a bare -loglevel
    // names a level that SetLoggingLevel could apply.
    argsman.AddArg("-loglevel=<level>|<category>:<level>",
                   tinyformat::format(
                       "Set the global or per-category severity level for logging categories enabled with the -debug "
                       "configuration option or the logging RPC. Possible values are %s (default=%s). The following "
                       "levels are always logged: error, warning, info. If <category>:<level> is supplied, the setting "
                       "will override the global one and may be specified multiple times to set multiple "
                       "category-specific levels. <category> can be: %s.",
                       LogInstance().LogLevelsString(), LogLevelToStr(VeltrixLog::Level::Debug),
                       LogInstance().LogCategoriesString()),
                   ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED | ArgsManager::DEBUG_HELP,
                   OptionsCategory::DEBUGGING);
    argsman.AddArg("-logtimestamps", tinyformat::format("Prepend debug output with timestamp (default: %u)", 1),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-logthreadnames",
                   tinyformat::format("Prepend debug output with name of the originating thread (default: %u)", 0),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-logsourcelocations",
                   tinyformat::format("Prepend debug output with name of the originating source location (source "
                                      "file, line number and function name) (default: %u)",
                                      0),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-logtimemicros",
                   tinyformat::format("Add microsecond precision to debug timestamps (default: %u)", 0),
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DEBUGGING);
    argsman.AddArg("-loglevelalways", tinyformat::format("Always prepend a category and level (default: %u)", 0),
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-logratelimit",
                   tinyformat::format("Apply rate limiting to unconditional logging to mitigate disk-filling attacks "
                                      "(default: %u)",
                                      1),
                   ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::DEBUGGING);
    argsman.AddArg("-printtoconsole",
                   "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
                   "-nodebuglogfile)",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    argsman.AddArg("-shrinkdebugfile", "Shrink debug.log file on client startup (default: 1 when no -debug)",
                   ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
}

// Every switch is assigned, set or not, so a second call replaces the whole layout and leaves
// nothing over from the first. Nothing is opened here; StartLogging does that with the path stored
// now.
void SetLoggingOptions(const ArgsManager& args)
{
    auto& logger{LogInstance()};
    logger.m_print_to_file = !args.IsArgNegated("-debuglogfile");
    logger.m_file_path = AbsolutePathForConfigValue(args, args.GetPathArg("-debuglogfile", "debug.log"));
    // The fallback depends on another option: with neither option given the console is on, with
    // -daemon=1 it is off, and an explicit -printtoconsole wins in both cases.
    logger.m_print_to_console = args.GetBoolArg("-printtoconsole", !args.GetBoolArg("-daemon", false));
    logger.m_log_timestamps = args.GetBoolArg("-logtimestamps", true);
    logger.m_log_time_micros = args.GetBoolArg("-logtimemicros", false);
    logger.m_log_threadnames = args.GetBoolArg("-logthreadnames", false);
    logger.m_log_sourcelocations = args.GetBoolArg("-logsourcelocations", false);
    logger.m_always_print_category_level = args.GetBoolArg("-loglevelalways", false);
    // Kept in a global of its own and not in the logger.
    g_log_ips = args.GetBoolArg("-logips", false);
}

void LogPackageVersion()
{
    LogInfo("Veltrix version %s", FormatFullVersion() + " (release build)");
}

// Works in two passes, first enabling and then disabling, so an exclusion wins wherever it stood
// on the command line: -debugexclude=net -debug=1 still leaves net off.
util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    const std::vector<std::string> categories{args.GetArgs("-debug")};
    // Only the values after the last "0" or "none" count.
    auto begin{categories.begin()};
    // With -debug=net -debug=0 -debug=tor, begin ends up on the third value and only tor is
    // enabled. When the last value is "0" or "none", begin equals end() and the next loop enables
    // nothing. Values skipped this way are not checked either, so an unknown name before a "0"
    // gives no error.
    for (auto it{categories.begin()}; it != categories.end(); ++it) {
        if (*it == "0" || *it == "none") begin = it + 1;
    }
    for (auto it{begin}; it != categories.end(); ++it) {
        if (!LogInstance().EnableCategory(*it)) {
            return util::Error{tinyformat::format(_("Unsupported logging category %s=%s."), "-debug", *it)};
        }
    }
    for (const std::string& cat : args.GetArgs("-debugexclude")) {
        if (!LogInstance().DisableCategory(cat)) {
            return util::Error{tinyformat::format(_("Unsupported logging category %s=%s."), "-debugexclude", cat)};
        }
    }
    LogInfo("Log output may contain privacy-sensitive information. Be cautious when sharing logs.");
    return {};
}

util::Result<void> SetLoggingLevel(const ArgsManager& args)
{
    auto& logger{LogInstance()};
    // "net:debug" has its colon at position 3 and is split into category and level. "debug" has
    // none and is a global level. "net:debug:x" splits into three parts and is refused. "a:debug"
    // has its colon at position 1, so the whole text goes to SetLogLevel as a global level.
    for (const std::string& level_str : args.GetArgs("-loglevel")) {
        // A ':' before position 3 cannot end a category name.
        if (level_str.find(':', 3) != std::string::npos) {
            const std::vector<std::string> toks{util::Split(level_str, ":")};
            if (!(toks.size() == 2 && logger.SetCategoryLogLevel(toks[0], toks[1]))) {
                return util::Error{tinyformat::format(
                    _("Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=<category>:<loglevel>. "
                      "Valid categories: %3$s. Valid loglevels: %4$s."),
                    "-loglevel", level_str, logger.LogCategoriesString(), logger.LogLevelsString())};
            }
        } else if (!logger.SetLogLevel(level_str)) {
            return util::Error{tinyformat::format(_("Unsupported global logging level %s=%s. Valid values: %s."),
                                                  "-loglevel", level_str, logger.LogLevelsString())};
        }
    }
    return {};
}

// Returns false for one reason, a log file that cannot be opened. Trouble with the config file is
// logged or shown as a warning and start-up goes on.
bool StartLogging(const ArgsManager& args, const InitMessageFn& init_error, const InitMessageFn& init_warning)
{
    auto& logger{LogInstance()};
    if (logger.m_print_to_file) {
        // An explicit -shrinkdebugfile decides; otherwise the logger does, and the help text ties
        // that default to -debug. The categories should therefore be applied before this call.
        if (args.GetBoolArg("-shrinkdebugfile", logger.DefaultShrinkDebugFile())) {
            // Before anything else is written to the file.
            logger.ShrinkDebugFile();
        }
    }
    // Paths in log lines are sanitized: one from an option may hold a line
    // feed that would forge lines. Messages for the user keep them as they are.
    if (!logger.StartLogging()) {
        const bilingual_str error{
            Untranslated(tinyformat::format("Could not open debug log file %s", fs::PathToUtf8(logger.m_file_path)))};
        // Just one of the two routes is taken, so the user does not get the same error twice.
        if (init_error) {
            init_error(error);
        } else {
            LogError("Could not open debug log file %s", SanitizeString(fs::PathToUtf8(logger.m_file_path)));
        }
        return false;
    }

    // Without timestamps no other line would tell when this run began, so the time is logged once.
    if (!logger.m_log_timestamps) LogInfo("Startup time: %s", FormatISO8601DateTime(GetTime()));
    try {
        LogInfo("Default data directory %s", SanitizeString(fs::PathToUtf8(GetDefaultDataDir())));
    } catch (const std::runtime_error& e) {
        // No HOME: the node runs on an explicit -datadir, so there is no
        // default to report.
        LogInfo("Default data directory unknown: %s", e.what());
    }
    LogInfo("Using data directory %s", SanitizeString(fs::PathToUtf8(args.GetDataDirNet())));

    const fs::path config_file_path{args.GetConfigFilePath()};
    std::error_code ec;
    // The order of these tests matters. A disabled config file is ruled out before the path is
    // looked at, and a directory is tested before mere existence, since a directory exists too.
    // The error_code overloads report failure as false instead of throwing, so a path that cannot
    // be examined is handled like a missing one.
    if (args.IsArgNegated("-conf")) {
        LogInfo("Config file: <disabled>");
    } else if (fs::is_directory(config_file_path, ec)) {
        LogWarning("Config file: %s (is directory, not file)", SanitizeString(fs::PathToUtf8(config_file_path)));
    } else if (fs::exists(config_file_path, ec)) {
        // A missing file deserves a warning just when -conf named it; the default file is
        // optional.
        LogInfo("Config file: %s", SanitizeString(fs::PathToUtf8(config_file_path)));
    } else if (args.IsArgSet("-conf")) {
        const bilingual_str warning{tinyformat::format(_("The specified config file %s does not exist"),
                                                       fs::PathToUtf8(config_file_path))};
        if (init_warning) {
            init_warning(warning);
        } else {
            LogWarning("The specified config file %s does not exist",
                       SanitizeString(fs::PathToUtf8(config_file_path)));
        }
    } else {
        LogInfo("Config file: %s (not found, skipping)", SanitizeString(fs::PathToUtf8(config_file_path)));
    }

    args.LogArgs();
    return true;
}

} // namespace init
