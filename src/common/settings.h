// Where an option's values come from and which of them counts.
//
// common::Settings keeps the values of every option apart by source: values
// the program forces, the command line, the read-write settings file and the
// configuration file with its network sections. GetSetting, GetSettingsList
// and OnlyInDefaultSection answer questions about one option by fixed
// precedence: forced, then command line (last occurrence wins), then the
// settings file, then the selected network's config section, then the
// default section (first value after the last negation wins). A negation is
// stored as the bool false; values before the last negation of a source
// never count.
//
// Thread-safety: none of its own. The owner (ArgsManager) calls these
// functions with its lock held, and a SettingsSpan must not outlive it.
#ifndef VELTRIX_COMMON_SETTINGS_H
#define VELTRIX_COMMON_SETTINGS_H

#include <json/univalue.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One option value: texts and bools from the command line and config file,
// any JSON kind from the settings file.
using SettingsValue = UniValue;

namespace common {

// All option names are stored without their leading "-".
struct Settings {
    // Set by the program itself; never written to disk.
    std::map<std::string, SettingsValue> forced_settings;
    // Every occurrence, in command-line order.
    std::map<std::string, std::vector<SettingsValue>> command_line_options;
    // The read-write settings file.
    std::map<std::string, SettingsValue> rw_settings;
    // Config file sections by name ("" is the default section), values in
    // reading order.
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>>> ro_config;
};

// A read-only view of one source's values for one option.
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : data{&value}, size{1} {}
    SettingsSpan(const SettingsValue* values, size_t count) noexcept : data{values}, size{count} {}
    SettingsSpan(const std::vector<SettingsValue>& values) noexcept : data{values.data()}, size{values.size()} {}

    // The values after the last negation.
    const SettingsValue* begin() const { return data + negated(); }
    const SettingsValue* end() const { return data + size; }
    // No value, or the last one is a negation: the source leaves the option
    // without a value.
    bool empty() const { return size == 0 || last_negated(); }
    bool last_negated() const { return size > 0 && data[size - 1].is_false(); }
    // How many values lie up to and including the last negation.
    size_t negated() const;

    const SettingsValue* data{nullptr};
    size_t size{0};
};

// The sources in the order they are consulted.
enum class SettingSource {
    FORCED = 0,
    COMMAND_LINE = 1,
    RW_SETTINGS = 2,
    CONFIG_NETWORK_SECTION = 3,
    CONFIG_DEFAULT_SECTION = 4,
};

// The one value that counts, or null when no source decides.
// ignore_default_section: the default config section counts only when it
// ends in a negation. ignore_nonpersistent: forced and command-line values
// are skipped. chain_type_lookup: for the network switches a negation never
// decides and the last value of a config section wins.
SettingsValue GetSetting(const Settings& settings, const std::string& section, const std::string& name,
                         bool ignore_default_section, bool ignore_nonpersistent, bool chain_type_lookup);

// Every value that counts, arrays flattened one level. Once a source is
// forced or holds a negation, later sources add nothing, except that config
// values are still appended unless a negation ended a source while nothing
// had been collected.
std::vector<SettingsValue> GetSettingsList(const Settings& settings, const std::string& section,
                                           const std::string& name, bool ignore_default_section);

// True when only the default config section gives the option a value.
bool OnlyInDefaultSection(const Settings& settings, const std::string& section, const std::string& name);

// The list stored under name, or nullptr.
inline const std::vector<SettingsValue>* FindEntry(const std::map<std::string, std::vector<SettingsValue>>& map,
                                                   const char* name)
{
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}
inline std::vector<SettingsValue>* FindEntry(std::map<std::string, std::vector<SettingsValue>>& map,
                                             const char* name)
{
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace common

#endif // VELTRIX_COMMON_SETTINGS_H
