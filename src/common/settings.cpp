#include <common/settings.h>

namespace common {

size_t SettingsSpan::negated() const
{
    for (size_t i = size; i > 0; --i) {
        if (data[i - 1].is_false()) return i;
    }
    return 0;
}

namespace {

// Visits, in precedence order, only the sources that hold the name; a name
// present with an empty list is visited with an empty span.
template <typename Fn>
void ForEachSource(const Settings& settings, const std::string& section, const std::string& name, Fn&& fn)
{
    if (const auto it = settings.forced_settings.find(name); it != settings.forced_settings.end()) {
        fn(SettingsSpan{it->second}, SettingSource::FORCED);
    }
    if (const auto it = settings.command_line_options.find(name); it != settings.command_line_options.end()) {
        fn(SettingsSpan{it->second}, SettingSource::COMMAND_LINE);
    }
    if (const auto it = settings.rw_settings.find(name); it != settings.rw_settings.end()) {
        fn(SettingsSpan{it->second}, SettingSource::RW_SETTINGS);
    }
    if (!section.empty()) {
        if (const auto sec = settings.ro_config.find(section); sec != settings.ro_config.end()) {
            if (const auto it = sec->second.find(name); it != sec->second.end()) {
                fn(SettingsSpan{it->second}, SettingSource::CONFIG_NETWORK_SECTION);
            }
        }
    }
    if (const auto sec = settings.ro_config.find(""); sec != settings.ro_config.end()) {
        if (const auto it = sec->second.find(name); it != sec->second.end()) {
            fn(SettingsSpan{it->second}, SettingSource::CONFIG_DEFAULT_SECTION);
        }
    }
}

bool IsConfigSource(SettingSource source)
{
    return source == SettingSource::CONFIG_NETWORK_SECTION || source == SettingSource::CONFIG_DEFAULT_SECTION;
}

} // namespace

SettingsValue GetSetting(const Settings& settings, const std::string& section, const std::string& name,
                         bool ignore_default_section, bool ignore_nonpersistent, bool chain_type_lookup)
{
    SettingsValue result;
    bool done{false};
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (done) return;
        // A negation at the end of the default section still applies.
        if (ignore_default_section && source == SettingSource::CONFIG_DEFAULT_SECTION && !span.last_negated()) return;
        if (ignore_nonpersistent && (source == SettingSource::FORCED || source == SettingSource::COMMAND_LINE)) return;
        // For the network switches a negation never decides.
        if (chain_type_lookup && span.last_negated()) return;

        if (!span.empty()) {
            // Inside a config section the first value wins, elsewhere the last.
            result = IsConfigSource(source) && !chain_type_lookup ? *span.begin() : *(span.end() - 1);
            done = true;
        } else if (span.last_negated()) {
            result = false;
            done = true;
        }
    });
    return result;
}

std::vector<SettingsValue> GetSettingsList(const Settings& settings, const std::string& section,
                                           const std::string& name, bool ignore_default_section)
{
    std::vector<SettingsValue> result;
    bool done{false};
    bool negated_empty{false};
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        const bool late_config{IsConfigSource(source) && !negated_empty};
        if (ignore_default_section && source == SettingSource::CONFIG_DEFAULT_SECTION) return;

        if (!done || late_config) {
            for (const SettingsValue& value : span) {
                if (value.is_array()) {
                    result.insert(result.end(), value.get_values().begin(), value.get_values().end());
                } else {
                    result.push_back(value);
                }
            }
        }
        done = done || source == SettingSource::FORCED || span.negated() > 0;
        negated_empty = negated_empty || (span.last_negated() && result.empty());
    });
    return result;
}

bool OnlyInDefaultSection(const Settings& settings, const std::string& section, const std::string& name)
{
    bool has_default{false};
    bool has_other{false};
    ForEachSource(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.empty()) return;
        if (source == SettingSource::CONFIG_DEFAULT_SECTION) {
            has_default = true;
        } else {
            has_other = true;
        }
    });
    return has_default && !has_other;
}

} // namespace common
