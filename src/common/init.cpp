#include <common/init.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <exception>
#include <string>

namespace common {

namespace {

// A path or text in a message: double quotes, '&' before '"' and '&'.
std::string Quoted(const std::string& text)
{
    return tinyformat::format("%s", fs::quoted(text));
}

// The same for a log line: a path from the command line or a config file
// may hold a line feed that would forge log lines.
std::string LogQuoted(const std::string& text) { return Quoted(SanitizeString(text)); }

// Creates dir with its "wallets" subdirectory when dir is missing; an
// existing directory is left as it is.
void CreateDataDir(const fs::path& dir)
{
    if (!fs::exists(dir)) fs::create_directories(dir / "wallets");
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn)
{
    try {
        if (!CheckDataDirOption(args)) {
            return ConfigError{ConfigErrorKind::FAILED,
                               tinyformat::format(_("Specified data directory \"%s\" does not exist."),
                                                  args.GetArg("-datadir", ""))};
        }

        // As the command line (or the default) has them, before the config
        // file may move the data directory.
        const fs::path orig_datadir_path{args.GetDataDirBase()};
        const fs::path orig_config_path{AbsolutePathForConfigValue(
            args, args.GetPathArg("-conf", fs::path{CONFIG_FILE_NAME}), /*net_specific=*/false)};

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorKind::FAILED,
                               tinyformat::format(_("Error reading configuration file: %s"), error)};
        }

        SelectParams(args.GetChainType());

        const fs::path base_path{args.GetDataDirBase()};
        CreateDataDir(base_path);
        CreateDataDir(args.GetDataDirNet());

        // A veltrix.conf in the data directory that is not the file read.
        const fs::path base_config_path{base_path / CONFIG_FILE_NAME};
        if (fs::exists(base_config_path)) {
            if (orig_config_path.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.",
                        LogQuoted(fs::PathToUtf8(base_path)), Quoted(CONFIG_FILE_NAME));
            } else if (!fs::equivalent(orig_config_path, base_config_path)) {
                const std::string cli_config_path{args.GetArg("-conf", "")};
                // The error shows the paths as they are; the log line gets
                // them sanitized.
                const auto ignored_text = [&](bool for_log) {
                    const auto text = [&](const std::string& t) { return for_log ? SanitizeString(t) : t; };
                    const auto quoted_path = [&](const fs::path& p) { return Quoted(text(fs::PathToUtf8(p))); };
                    const std::string config_source{
                        cli_config_path.empty()
                            ? tinyformat::format("data directory %s", quoted_path(orig_datadir_path))
                            : tinyformat::format("command line argument %s", Quoted("-conf=" + text(cli_config_path)))};
                    return tinyformat::format(
                        "Data directory %1$s contains a %2$s file which is ignored, because a different "
                        "configuration file %3$s from %4$s is being used instead. Possible ways to address this "
                        "would be to:\n"
                        "- Delete or rename the %2$s file in data directory %1$s.\n"
                        "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                        "includeconf= to include any other configuration files.",
                        quoted_path(base_path), Quoted(CONFIG_FILE_NAME), quoted_path(orig_config_path),
                        config_source);
                };
                if (args.GetBoolArg("-allowignoredconf", false)) {
                    LogWarning("%s", ignored_text(/*for_log=*/true));
                } else {
                    return ConfigError{ConfigErrorKind::FAILED,
                                       Untranslated(ignored_text(/*for_log=*/false) +
                                                    "\n- Set allowignoredconf=1 option to treat this condition as a "
                                                    "warning, not an error.")};
                }
            }
        }

        if (args.GetSettingsPath()) {
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message = _("Settings file could not be read");
                if (!settings_abort_fn) return ConfigError{ConfigErrorKind::FAILED, message, details};
                if (settings_abort_fn(message, details)) return ConfigError{ConfigErrorKind::ABORTED, message, details};
                details.clear();

                // The user chose to go on with no settings: keep the unreadable
                // file for inspection before a fresh one takes its name.
                fs::path path, backup_path;
                args.GetSettingsPath(&path);
                args.GetSettingsPath(&backup_path, /*temp=*/false, /*backup=*/true);
                if (!RenameOver(path, backup_path)) {
                    return ConfigError{ConfigErrorKind::SETTINGS_WRITE_FAILED, _("Settings file could not be written"),
                                       {tinyformat::format("Failed renaming settings file %s to %s\n",
                                                           fs::PathToUtf8(path), fs::PathToUtf8(backup_path))}};
                }
                LogWarning("Settings file %s could not be read; moved it to %s and writing a fresh one",
                           LogQuoted(fs::PathToUtf8(path)), LogQuoted(fs::PathToUtf8(backup_path)));
            }
            if (!args.WriteSettingsFile(&details)) {
                return ConfigError{ConfigErrorKind::SETTINGS_WRITE_FAILED, _("Settings file could not be written"),
                                   details};
            }
        }
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorKind::FAILED, Untranslated(e.what())};
    }
    return std::nullopt;
}

} // namespace common
