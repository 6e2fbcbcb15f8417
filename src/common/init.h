// The start-up configuration of the node programs.
//
// InitConfig turns a parsed command line into a complete configuration:
// it checks -datadir, reads the configuration file and its includes,
// selects the network for the whole process, creates the data directories,
// refuses (or with -allowignoredconf reports) a veltrix.conf in the data
// directory that is being ignored, and reads and rewrites settings.json.
// The caller shows a returned error and ends start-up.
//
// Runs once on the start-up thread before threads that read options exist.
#ifndef VELTRIX_COMMON_INIT_H
#define VELTRIX_COMMON_INIT_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind : uint32_t {
    // Data directory, configuration file, an exception, or an unreadable
    // settings file when no callback was given.
    FAILED = 0,
    SETTINGS_WRITE_FAILED = 1,
    // The settings file could not be read and the callback chose to stop.
    ABORTED = 2,
};

struct ConfigError {
    ConfigErrorKind kind;
    bilingual_str message;
    // The settings file reader's or writer's errors; empty otherwise.
    std::vector<std::string> details{};
};

// Asked when the settings file cannot be read; true stops start-up. When
// it lets start-up go on, the unreadable file is kept under its ".bak"
// name and a fresh, empty settings file is written.
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

// Nothing when the configuration is complete. Expects registered options
// and a parsed command line; selects the network through SelectParams,
// which reads the process-wide g_args, so args is normally g_args.
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr);

} // namespace common

#endif // VELTRIX_COMMON_INIT_H
