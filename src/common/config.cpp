// Where the option manager finds its directories and files, and how it reads
// the configuration file (veltrix.conf with its sections and includes) and
// the read-write settings file.
#include <common/args.h>

#include <chainparamsbase.h>
#include <common/settings.h>
#include <common/settings_file.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

const char* const CONFIG_FILE_NAME{"veltrix.conf"};

namespace {

constexpr const char* SETTINGS_FILE_NAME{"settings.json"};

// Only these count as white space in a config line.
constexpr std::string_view CONFIG_TRIM{" \t\r\n"};

bool IsDirectory(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Errors about a config line show only the option name: the value may be a
// password. That is the text before any "=", up to the first blank.
std::string ShownName(std::string_view line)
{
    std::string_view name{util::TrimStringView(line.substr(0, line.find('=')), CONFIG_TRIM)};
    return std::string{name.substr(0, name.find_first_of(" \t"))};
}

// The line grammar: (name, value) pairs in file order, with the section
// prefix on the name; sections met are appended to sections.
bool ParseConfigOptions(std::istream& stream, const std::string& filepath, std::string& error,
                        std::vector<std::pair<std::string, std::string>>& options,
                        std::list<ArgsManager::ConfigSectionInfo>& sections)
{
    std::string line;
    std::string prefix;
    int linenr{1};
    // One byte more than a line may hold, for the terminator getline stores.
    std::vector<char> buf(MAX_CONFIG_LINE_LENGTH + 1);
    while (true) {
        stream.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto count{static_cast<size_t>(stream.gcount())};
        if (stream.bad()) {
            error = tinyformat::format("Config file \"%s\" could not be read.", filepath);
            return false;
        }
        if (stream.fail()) {
            if (count == 0 && stream.eof()) break;
            // The buffer filled before a line feed came.
            error = tinyformat::format("Config file \"%s\": line %i is longer than %u bytes.", filepath, linenr,
                                       MAX_CONFIG_LINE_LENGTH);
            return false;
        }
        // count includes the line feed unless the stream ended first.
        line.assign(buf.data(), stream.eof() ? count : count - 1);
        bool used_hash{false};
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
            used_hash = true;
        }
        const std::string str{util::TrimString(line, CONFIG_TRIM)};
        if (!str.empty()) {
            // A NUL byte marks a file that is not text; shown, it would be nothing.
            if (str.find('\0') != std::string::npos) {
                error = tinyformat::format("parse error on line %i: the line holds a NUL byte (a configuration file "
                                           "is text)",
                                           linenr);
                return false;
            }
            if (str.front() == '[' && str.back() == ']' && str.size() >= 2) {
                const std::string section{str.substr(1, str.size() - 2)};
                sections.push_back({section, filepath, linenr});
                prefix = section + '.';
            } else if (str.front() == '-') {
                error = tinyformat::format(
                    "parse error on line %i: %s, options in configuration file must be specified without leading -",
                    linenr, ShownName(str));
                return false;
            } else if (const size_t eq = str.find('='); eq != std::string::npos) {
                std::string name{prefix + util::TrimString(std::string_view{str}.substr(0, eq), CONFIG_TRIM)};
                std::string value{util::TrimString(std::string_view{str}.substr(eq + 1), CONFIG_TRIM)};
                if (used_hash && name.find("rpcpassword") != std::string::npos) {
                    error = tinyformat::format(
                        "parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided",
                        linenr);
                    return false;
                }
                const size_t dot{name.rfind('.')};
                if (dot != std::string::npos && dot >= prefix.size()) {
                    sections.push_back({name.substr(0, dot), filepath, linenr});
                }
                options.emplace_back(std::move(name), std::move(value));
            } else {
                const std::string shown{ShownName(str)};
                error = tinyformat::format("parse error on line %i: %s", linenr, shown);
                if (str.size() >= 2 && str.starts_with("no")) {
                    error += tinyformat::format(", if you intended to specify a negated option, use %s=1 instead",
                                                shown);
                }
                return false;
            }
        }
        ++linenr;
        if (stream.eof()) break;
    }
    return true;
}

// What ReadConfigFile found.
enum class ConfigFileStatus { READ, CANNOT_OPEN, FAILED };

// Reads a whole config file into text through a close-on-exec descriptor, so
// no child started meanwhile inherits it. A read failure or a file larger
// than MAX_CONFIG_FILE_SIZE is FAILED with error set (kind names the file
// in it); a file that cannot be opened is CANNOT_OPEN and left to the
// caller to report.
ConfigFileStatus ReadConfigFile(const fs::path& path, const char* kind, std::string& text, std::string& error)
{
    text.clear();
    const int fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd < 0) return ConfigFileStatus::CANNOT_OPEN;
    std::vector<char> chunk(64 << 10);
    ConfigFileStatus status{ConfigFileStatus::READ};
    while (true) {
        const ssize_t n{::read(fd, chunk.data(), chunk.size())};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = tinyformat::format("%s \"%s\" could not be read: %s", kind, fs::PathToUtf8(path),
                                       SysErrorString(errno));
            status = ConfigFileStatus::FAILED;
            break;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > MAX_CONFIG_FILE_SIZE) {
            error = tinyformat::format("%s \"%s\" is larger than %u bytes.", kind, fs::PathToUtf8(path),
                                       MAX_CONFIG_FILE_SIZE);
            status = ConfigFileStatus::FAILED;
            break;
        }
        text.append(chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (status != ConfigFileStatus::READ) text.clear();
    return status;
}

// Options a config file must not set.
bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional "
                "config files";
        return false;
    }
    if (key.name == "reindex") {
        // Only a warning: a rebuild may really be wanted once.
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. "
                   "Consider removing or commenting out this option for better performance, unless there is "
                   "currently a condition which makes rebuilding the indexes necessary");
    }
    return true;
}

// Settings errors go to the caller when it asked for them, else to the log.
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* error_out)
{
    for (const auto& error : errors) {
        if (error_out) {
            error_out->push_back(error);
        } else {
            LogWarning("%s", error);
        }
    }
}

// What the option lookups can read: a value the typed readings accept, or a
// list of texts and bools for the multi-valued ones. Anything else would
// make a later lookup throw at some unrelated place.
bool IsReadableSetting(const SettingsValue& value)
{
    if (value.is_object()) return false;
    if (!value.is_array()) return true;
    for (const SettingsValue& item : value.get_values()) {
        if (!item.is_str() && !item.is_bool()) return false;
    }
    return true;
}

} // namespace

// ---- Directories ----

fs::path GetDefaultDataDirFromFolders(const fs::path& roaming_app_data, const fs::path& local_app_data)
{
    const fs::path roaming{roaming_app_data / "Veltrix"};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(roaming, ec))) return roaming;
    return local_app_data / "Veltrix";
}

fs::path GetDefaultDataDir()
{
    const char* home{std::getenv("HOME")};
    const fs::path home_path{home ? fs::PathFromUtf8(home) : fs::path{}};
    // A relative guess would put the node's files wherever it was started.
    if (!home_path.is_absolute()) {
        throw std::runtime_error("Cannot determine the default data directory: HOME is not set to an absolute "
                                 "path. Use -datadir=<dir> to choose one.");
    }
    return home_path / ".veltrix";
}

bool CheckDataDirOption(const ArgsManager& args)
{
    const fs::path datadir{args.GetPathArg("-datadir")};
    return datadir.empty() || IsDirectory(fs::absolute(datadir));
}

fs::path ArgsManager::GetDataDir(bool net_specific) const
{
    LOCK(m_lock);
    fs::path& cached{net_specific ? m_cached_network_data_dir : m_cached_data_dir};
    if (!cached.empty()) return cached;

    fs::path path;
    if (const fs::path datadir{GetPathArg("-datadir")}; !datadir.empty()) {
        path = fs::absolute(datadir);
        // Not cached: the next call looks again.
        if (!IsDirectory(path)) return {};
    } else {
        path = GetDefaultDataDir();
    }
    if (net_specific && !BaseParams().GetDataDirName().empty()) {
        path /= fs::PathFromUtf8(BaseParams().GetDataDirName());
    }
    cached = path;
    return cached;
}

fs::path ArgsManager::GetBlocksDirPath() const
{
    LOCK(m_lock);
    if (!m_cached_blocks_dir.empty()) return m_cached_blocks_dir;

    fs::path path;
    // An empty or negated -blocksdir means the default, as for -datadir.
    if (const fs::path blocksdir{GetPathArg("-blocksdir")}; !blocksdir.empty()) {
        path = fs::absolute(blocksdir);
        if (!IsDirectory(path)) return {};
    } else {
        path = GetDataDir(false);
        // Never fall back to a relative "blocks" in the working directory.
        if (path.empty()) return {};
    }
    if (!BaseParams().GetDataDirName().empty()) path /= fs::PathFromUtf8(BaseParams().GetDataDirName());
    path /= "blocks";
    fs::create_directories(path);
    m_cached_blocks_dir = path;
    return m_cached_blocks_dir;
}

void ArgsManager::ClearCachedPaths()
{
    LOCK(m_lock);
    m_cached_data_dir.clear();
    m_cached_network_data_dir.clear();
    m_cached_blocks_dir.clear();
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LOCK(m_lock);
    return *Assert(m_config_path);
}

fs::path AbsolutePathForConfigValue(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.is_absolute() || path.empty()) return path;
    const fs::path datadir{args.GetDataDir(net_specific)};
    // An unknown data directory is reported by the data directory check; a
    // path must not reach the absolute-base assertion for it.
    if (datadir.empty()) return path;
    return AbsPathJoin(datadir, path);
}

// ---- Settings file ----

bool ArgsManager::GetSettingsPath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings{GetPathArg("-settings", fs::path{SETTINGS_FILE_NAME})};
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) *filepath = AbsPathJoin(GetDataDirNet(), temp ? settings + ".tmp" : settings);
    return true;
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!GetSettingsPath(&path, /*temp=*/false, /*backup=*/false)) return true; // disabled

    LOCK(m_lock);
    auto& rw_settings{m_settings.rw_settings};
    rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!common::ReadSettings(path, rw_settings, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    for (auto it = rw_settings.begin(); it != rw_settings.end();) {
        const auto& [name, value] = *it;
        if (!IsReadableSetting(value)) {
            LogWarning("Dropping rw_settings value %s: a value of kind %s cannot be read as an option value",
                       SanitizeString(name), UniValueTypeName(value.get_type()));
            it = rw_settings.erase(it);
            continue;
        }
        if (!GetOptionFlags("-" + ParseKeyInfo(name).name)) {
            LogWarning("Ignoring unknown rw_settings value %s", SanitizeString(name));
        }
        ++it;
    }
    return true;
}

bool ArgsManager::WriteSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    fs::path path, path_tmp;
    if (!GetSettingsPath(&path, /*temp=*/false, backup) || !GetSettingsPath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    LOCK(m_lock);
    std::vector<std::string> write_errors;
    if (!common::WriteSettings(path_tmp, m_settings.rw_settings, write_errors)) {
        // A partial temporary file is of no use; the real file stays as it was.
        std::error_code ec;
        fs::remove(path_tmp, ec);
        SaveErrors(write_errors, errors);
        return false;
    }
    if (!RenameOver(path_tmp, path)) {
        std::error_code ec;
        fs::remove(path_tmp, ec);
        SaveErrors({tinyformat::format("Failed renaming settings file %s to %s\n", fs::PathToUtf8(path_tmp),
                                       fs::PathToUtf8(path))},
                   errors);
        return false;
    }
    CommitDirectory(path.parent_path());
    return true;
}

// ---- Configuration file ----

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys)
{
    LOCK(m_lock);
    std::vector<std::pair<std::string, std::string>> options;
    if (!ParseConfigOptions(stream, filepath, error, options, m_config_sections)) return false;
    for (const auto& [name, value] : options) {
        const KeyInfo key{ParseKeyInfo(name)};
        const auto flags{GetOptionFlags("-" + key.name)};
        // Before the registration test: -conf is registered but refused here.
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            auto setting{InterpretValue(key, &value, *flags, error)};
            if (!setting) return false;
            m_settings.ro_config[key.section][key.name].push_back(std::move(*setting));
        } else if (ignore_invalid_keys) {
            LogWarning("Ignoring unknown configuration value %s", SanitizeString(name));
        } else {
            error = tinyformat::format("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        LOCK(m_lock);
        m_settings.ro_config.clear();
        m_config_sections.clear();
        // Relative config paths live in the data directory; without one there
        // is nothing sound to read.
        if (!CheckDataDirOption(*this)) {
            m_config_path = fs::path{};
            error = tinyformat::format("specified data directory \"%s\" does not exist.", GetArg("-datadir", ""));
            return false;
        }
        m_config_path = AbsolutePathForConfigValue(*this, GetPathArg("-conf", fs::path{CONFIG_FILE_NAME}),
                                                   /*net_specific=*/false);
    }

    const fs::path conf_path{GetConfigFilePath()};
    // An empty path (-noconf) reads as an empty file.
    bool have_file{conf_path.empty()};
    std::string conf_text;
    if (!conf_path.empty()) {
        if (IsDirectory(conf_path)) {
            error = tinyformat::format("Config file \"%s\" is a directory.", fs::PathToUtf8(conf_path));
            return false;
        }
        switch (ReadConfigFile(conf_path, "Config file", conf_text, error)) {
        case ConfigFileStatus::READ: have_file = true; break;
        case ConfigFileStatus::FAILED: return false;
        case ConfigFileStatus::CANNOT_OPEN:
            // A missing file at the default location is no error.
            if (IsArgSet("-conf")) {
                error = tinyformat::format("specified config file \"%s\" could not be opened.",
                                           fs::PathToUtf8(conf_path));
                return false;
            }
            break;
        }
    }

    if (have_file) {
        std::istringstream stream{std::move(conf_text)};
        if (!ReadConfigStream(stream, fs::PathToUtf8(conf_path), error, ignore_invalid_keys)) return false;

        bool use_includes{true};
        {
            LOCK(m_lock);
            // The command line lets includeconf through only as a final
            // negation, which disables every include.
            if (const auto* includes = common::FindEntry(m_settings.command_line_options, "includeconf")) {
                Assert(common::SettingsSpan(*includes).last_negated());
                use_includes = false;
            }
        }

        // An include value that is not a text (noincludeconf=0 stores true)
        // fails with get_str's type error.
        if (use_includes) {
            try {
                std::vector<std::string> include_names;
                // Appends the section's include values after its last negation,
                // from position skip on; returns how many values it holds.
                auto add_includes = [&](const std::string& network, size_t skip = 0) -> size_t {
                    LOCK(m_lock);
                    const auto section = m_settings.ro_config.find(network);
                    if (section == m_settings.ro_config.end()) return 0;
                    const auto* values = common::FindEntry(section->second, "includeconf");
                    if (!values) return 0;
                    const size_t start{std::max(skip, common::SettingsSpan(*values).negated())};
                    // Never a bool read as "1": that would include a file named 1.
                    for (size_t i = start; i < values->size(); ++i) {
                        include_names.push_back((*values)[i].get_str());
                    }
                    return values->size();
                };

                const std::string chain_id{GetChainTypeString()};
                const size_t chain_includes{add_includes(chain_id)};
                const size_t default_includes{add_includes({})};

                for (const std::string& name : include_names) {
                    const fs::path include_path{
                        AbsolutePathForConfigValue(*this, fs::PathFromUtf8(name), /*net_specific=*/false)};
                    if (IsDirectory(include_path)) {
                        error = tinyformat::format("Included config file \"%s\" is a directory.",
                                                   fs::PathToUtf8(include_path));
                        return false;
                    }
                    std::string include_text;
                    switch (ReadConfigFile(include_path, "Included config file", include_text, error)) {
                    case ConfigFileStatus::READ: break;
                    case ConfigFileStatus::FAILED: return false;
                    case ConfigFileStatus::CANNOT_OPEN:
                        error = "Failed to include configuration file " + name;
                        return false;
                    }
                    std::istringstream conf_file_stream{std::move(include_text)};
                    if (!ReadConfigStream(conf_file_stream, name, error, ignore_invalid_keys)) return false;
                    LogInfo("Included configuration file %s\n", SanitizeString(name));
                }

                // Includes are followed one level deep: report what the included
                // files asked for and read none of it.
                include_names.clear();
                add_includes(chain_id, /*skip=*/chain_includes);
                add_includes({}, /*skip=*/default_includes);
                const std::string chain_id_final{GetChainTypeString()};
                if (chain_id_final != chain_id) add_includes(chain_id_final);
                for (const std::string& name : include_names) {
                    std::fputs(tinyformat::format("warning: -includeconf cannot be used from included files; ignoring "
                                                  "-includeconf=%s\n",
                                                  name)
                                   .c_str(),
                               stderr);
                }
            } catch (const UniValue::type_error& e) {
                error = e.what();
                return false;
            }
        }
    }

    // A datadir= line in a file counts for every later lookup.
    ClearCachedPaths();
    if (!CheckDataDirOption(*this)) {
        error = tinyformat::format("specified data directory \"%s\" does not exist.", GetArg("-datadir", ""));
        return false;
    }
    return true;
}
