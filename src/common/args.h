// ArgsManager, the option manager of every program.
//
// A program registers the options it understands (AddArg, AddHiddenArgs)
// and, if it takes command words, those (AddCommand); it then parses its
// command line (ParseParameters), reads its configuration file and its
// read-write settings file, and from then on every part of it reads options
// through the lookups (GetArg, GetIntArg, GetBoolArg, GetArgs, GetPathArg,
// IsArgSet, ...). Lookups merge the sources of common::Settings by the rules
// of common/settings.h for the selected network's config section.
//
// Option names carry their leading "-" in registrations and lookups. On the
// command line "-noX" negates (stored as false), the text after the first
// "=" is the value, and an option without "=" holds the empty text, which
// reads as true and as 0.
//
// Registration errors are programming errors and stop the process; bad
// command-line input is reported as an error text. Registration and parsing
// happen on the start-up thread; lookups are thread-safe.
#ifndef VELTRIX_COMMON_ARGS_H
#define VELTRIX_COMMON_ARGS_H

#include <common/settings.h>
#include <sync.h>
#include <util/fs.h>
#include <util/chaintype.h>

#include <concepts>
#include <cstdint>
#include <istream>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// Help categories; the numeric order is the order of the help text.
enum class OptionsCategory {
    GENERAL = 0,
    CONNECTION = 1,
    WALLET = 2,
    WALLET_DEBUGGING = 3,
    ZEROMQ = 4,
    DEBUGGING = 5,
    CHAIN_SELECTION = 6,
    NODE_RELAY = 7,
    BLOCK_CREATION = 8,
    RPC_SERVER = 9,
    UI = 10,
    COMMANDS = 11,
    REGISTER_COMMANDS = 12,
    CLI_COMMANDS = 13,
    IPC = 14,
    // Never shown.
    HIDDEN = 15,
};

// A parsed option key such as "test.nofoo": section "test", name "foo",
// negated.
struct KeyInfo {
    std::string name;
    std::string section;
    bool negated{false};
};

// The help texts of the values that -test accepts.
extern const std::vector<std::string> TEST_OPTION_TEXTS;

// The integer types the typed lookups convert to.
template <typename T>
concept SettingInt = std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
                     std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                     std::same_as<T, int64_t> || std::same_as<T, uint64_t>;

class ArgsManager
{
public:
    enum Flags : uint32_t {
        // No constraint on the value; never tested here.
        ANY_VALUE = 0x001,
        // -noX is refused.
        NO_NEGATION = 0x020,
        // The bare form without "=" is refused.
        VALUE_REQUIRED = 0x040,
        // Listed in the help text only with -help-debug.
        DEBUG_HELP = 0x100,
        // While a network other than main is selected, a config file value
        // counts only from that network's section.
        SECTION_ONLY = 0x200,
        // Logged as "****".
        MASKED_VALUE = 0x400,
        // A command word, not an option.
        COMMAND = 0x800,
    };

    struct Option {
        // The registered name from its first "=" on ("=<dir>"), or empty.
        std::string value_hint;
        std::string help_text;
        uint32_t flags;
    };

    struct CommandInvocation {
        // Empty when the program registered no commands.
        std::string command;
        std::vector<std::string> args;
    };

    // A section header (or section-prefixed name) met in a config file.
    struct ConfigSectionInfo {
        std::string name;
        std::string file;
        int line;
    };

    ArgsManager() = default;
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // ---- Registration ----

    // name is "-opt" or "-opt=<hint>"; flags must not hold COMMAND. A name
    // registered twice in one category stops the process.
    void AddArg(const std::string& name, const std::string& help, uint32_t flags, const OptionsCategory& cat);
    // A command word: no "=", no leading "-".
    void AddCommand(const std::string& cmd, const std::string& help);
    // Registers each name in HIDDEN with no help and ANY_VALUE.
    void AddHiddenArgs(const std::vector<std::string>& names);

    // ---- Command line ----

    // Parses argv[1..argc); false with the message in error. Error texts name
    // the option, never its value.
    bool ParseParameters(int argc, const char* const argv[], std::string& error);
    std::optional<CommandInvocation> GetCommandInvocation() const;
    // Throws std::runtime_error when more than one CLI_COMMANDS option is set.
    void CheckSingleCliCommand() const;
    // The flags of a registered name (with its "-"); categories are searched
    // in numeric order.
    std::optional<uint32_t> GetOptionFlags(const std::string& name) const;

    // ---- Forced values ----

    void ForceSetArg(const std::string& name, const std::string& value);
    // Forces the value only when the option has none yet (a negation counts
    // as a value); true when it did.
    bool SoftSetArg(const std::string& name, const std::string& value);
    bool SoftSetBoolArg(const std::string& name, bool value);
    // Whether -test was given this exact value.
    bool HasTestOption(const std::string& test_option) const;

    // ---- Lookups ----

    // The merged value; null when no source gives one.
    SettingsValue GetSetting(const std::string& arg) const;
    // Only the settings file and the config file count; name without "-".
    SettingsValue GetPersistentSetting(const std::string& name) const;
    // Whether the config file's default section counts for this option.
    bool UsesDefaultSection(const std::string& arg) const;
    std::vector<SettingsValue> GetSettingsList(const std::string& arg) const;

    bool IsArgSet(const std::string& arg) const;
    bool IsArgNegated(const std::string& arg) const;

    // Every value as text: false as "0", true as "1". A settings-file value
    // of another kind throws UniValue::type_error.
    std::vector<std::string> GetArgs(const std::string& arg) const;
    std::optional<std::string> GetArg(const std::string& arg) const;
    std::string GetArg(const std::string& arg, const std::string& default_value) const;
    std::optional<bool> GetBoolArg(const std::string& arg) const;
    bool GetBoolArg(const std::string& arg, bool default_value) const;
    // Texts read leniently and saturate at Int's limits; settings-file
    // numbers must fit exactly ("JSON integer out of range" otherwise). The
    // type is named explicitly (GetIntArg<uint16_t>), never deduced from the
    // default.
    template <SettingInt Int = int64_t>
    std::optional<Int> GetIntArg(const std::string& arg) const;
    template <SettingInt Int = int64_t>
    Int GetIntArg(const std::string& arg, std::type_identity_t<Int> default_value) const;
    // Empty for a negated option; default_value when unset or empty; else
    // the normalised path without a trailing separator.
    fs::path GetPathArg(const std::string& arg, const fs::path& default_value = {}) const;

    // ---- Whole-manager queries ----

    // SECTION_ONLY options that the config file sets only in its default
    // section, where they do not count for the selected network.
    std::set<std::string> GetUnsuitableSectionOnlyArgs() const;
    // Config sections that name no network, in the order they were met.
    std::list<ConfigSectionInfo> GetUnrecognizedSections() const;
    // Writes every setting of registered options to the log, masked values
    // as "****".
    void LogArgs() const;

    // The option list for -help: categories in order, options by name.
    std::string GetHelpMessage() const;

    // ---- Network choice ----

    // The network that -chain, -regtest, -signet, -testnet and -testnet4
    // select (main when none is given), or the -chain text when it names no
    // network. Throws std::runtime_error when more than one is given.
    std::variant<ChainType, std::string> GetChainArg() const;
    // GetChainArg's network; throws std::runtime_error "Unknown chain %s."
    // for a text that names none.
    ChainType GetChainType() const;
    // GetChainArg's network name, or the unknown text itself.
    std::string GetChainTypeString() const;
    // Lookups read the config file's section of this network from now on.
    void SelectConfigNetwork(const std::string& network);

    // ---- Data directory, config and settings files (common/config.cpp) ----

    // The base (false) or network (true) data directory, absolute; empty
    // while -datadir names no existing directory (not cached then). Creates
    // nothing. The network kind needs selected base parameters.
    fs::path GetDataDir(bool net_specific) const;
    fs::path GetDataDirBase() const { return GetDataDir(false); }
    fs::path GetDataDirNet() const { return GetDataDir(true); }
    // <-blocksdir or base data dir>/<network subdir>/blocks, created when
    // missing; empty while the directory it starts from is not an existing
    // directory. An empty or negated -blocksdir means the data directory.
    fs::path GetBlocksDirPath() const;
    // Forgets the cached directories; the config reader calls it.
    void ClearCachedPaths();
    // The main config file read last (empty with -noconf); stops the
    // process when no config file was read yet.
    fs::path GetConfigFilePath() const;
    // False when settings files are disabled (-nosettings). The path is the
    // -settings file in the network data directory, with ".bak" appended for
    // the backup and then ".tmp" for the temporary file.
    bool GetSettingsPath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    // Replaces the settings-file source with the file's contents. Errors go
    // to errors, or to the log when it is null.
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    // Writes the settings-file source through a temporary file renamed over
    // the real one; a failure leaves the real file as it was. Throws
    // std::logic_error when settings files are disabled.
    bool WriteSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;
    // Runs fn on the settings with the lock held; fn must not call back into
    // this object's settings operations from another thread.
    template <typename Fn>
    void LockSettings(Fn&& fn)
    {
        LOCK(m_lock);
        fn(m_settings);
    }
    // Adds one config stream's values to the config source; filepath only
    // names it in section records and errors. Error texts never show a
    // value. A line longer than MAX_CONFIG_LINE_LENGTH or a stream that fails
    // is an error, never the end of the file.
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                          bool ignore_invalid_keys = false);
    // Reads the main config file and its includes (one level) from scratch.
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);

protected:
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<SettingsValue>>& args) const;

    // Guards everything below. Recursive: the operations call one another.
    mutable RecursiveMutex m_lock;
    common::Settings m_settings;
    // Command words from the command line.
    std::vector<std::string> m_command;
    // Config section of the selected network; empty until one is selected.
    std::string m_network_section;
    // Names with their "-".
    std::set<std::string> m_section_only_options;
    std::map<OptionsCategory, std::map<std::string, Option>> m_options;
    // Latches false with the first AddCommand.
    bool m_accept_any_command{true};
    // Filled by the config reader.
    std::list<ConfigSectionInfo> m_config_sections;
    std::optional<fs::path> m_config_path;
    // Data and blocks directories once computed; empty means not yet.
    mutable fs::path m_cached_blocks_dir;
    mutable fs::path m_cached_data_dir;
    mutable fs::path m_cached_network_data_dir;
};

// The process-wide option manager.
extern ArgsManager g_args;

// ---- Data directory and config file (common/config.cpp) ----

// "veltrix.conf", the default name of the configuration file.
extern const char* const CONFIG_FILE_NAME;
// Bounds of what the config reader accepts, so a device, a FIFO or one
// enormous line cannot make it grow without end: a whole file (each
// included file counted on its own) and one line without its line feed.
inline constexpr size_t MAX_CONFIG_FILE_SIZE{4 << 20};
inline constexpr size_t MAX_CONFIG_LINE_LENGTH{64 << 10};

// $HOME/.veltrix. Throws std::runtime_error when HOME is unset or not an
// absolute path, so that start-up asks for -datadir instead of guessing.
fs::path GetDefaultDataDir();
// The rule of the Windows build, kept for its folders to be injected: the
// "Veltrix" folder under the roaming application-data folder when anything
// exists there, else under the local one. Creates nothing.
fs::path GetDefaultDataDirFromFolders(const fs::path& roaming_app_data, const fs::path& local_app_data);
// False only when -datadir names something that is not an existing
// directory.
bool CheckDataDirOption(const ArgsManager& args);
// A relative path of a path-valued option, under the base (false) or
// network (true) data directory; absolute and empty paths are returned
// unchanged, and so is any path while the data directory is unknown.
fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific = true);

// Splits "[section.][no]name".
KeyInfo ParseKeyInfo(const std::string& key);

// Turns a command-line or config value (nullptr: given without "=") into a
// setting value under the option's flags; nothing, with error set, when the
// flags refuse it.
std::optional<SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                            std::string& error);

// Typed readings of one setting value. Null gives nothing; a value of a kind
// that cannot be read so throws (UniValue::type_error, or std::runtime_error
// "JSON integer out of range").
std::optional<std::string> SettingToString(const SettingsValue& value);
std::string SettingToString(const SettingsValue& value, const std::string& default_value);
std::optional<bool> SettingToBool(const SettingsValue& value);
bool SettingToBool(const SettingsValue& value, bool default_value);
template <SettingInt Int = int64_t>
std::optional<Int> SettingToInt(const SettingsValue& value);
template <SettingInt Int = int64_t>
Int SettingToInt(const SettingsValue& value, std::type_identity_t<Int> default_value);

// ---- Help ----

// Registers -help and the hidden -h and -?.
void SetupHelpOptions(ArgsManager& args);
// Any of -?, -h, -help, -help-debug present (a negation counts).
bool HelpRequested(const ArgsManager& args);
std::string FormatHelpHeading(const std::string& heading);
// Two spaces and the option, then the help text indented by 7 and wrapped
// at 72 columns.
std::string FormatHelpOption(const std::string& option, const std::string& help);

#endif // VELTRIX_COMMON_ARGS_H
