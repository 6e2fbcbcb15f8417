/*
 * Keeps a registry of options and commands, parses the command line against it, and answers typed
 * lookups over the merged settings. Registration has to come before ParseParameters, which rejects
 * option names that GetOptionFlags cannot find. Parsed values go into m_settings under bare names,
 * beside the config file, settings file and forced values. A typed lookup reads them through
 * GetSetting or GetSettingsList, which apply the network section rule, and then turns null,
 * boolean or text into the requested type. The manager's state is guarded by m_lock, which nested
 * calls take again on the same thread, so it has to be a recursive mutex.
 */
#include <common/args.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

ArgsManager g_args;

// Each entry is the bare option name followed by its explanation in brackets. HasTestOption does
// not consult this list, so adding a text here changes no behaviour by itself.
const std::vector<std::string> TEST_OPTION_TEXTS{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "bip94 (enforce BIP94 consensus rules)",
    "hold (wait at a named point of the code while a fifo hold_<point> is in the data directory)",
    "scanprogress (save a wallet scan's progress after every block instead of once a minute)",
};

namespace {

// Lookups take "-name"; the sources store "name".
std::string SettingName(const std::string& arg)
{
    // Strips a single dash, and passes a name without one through unchanged.
    return arg.starts_with('-') ? arg.substr(1) : arg;
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The switch has no default, so a compiler can warn about a category that lacks a heading. HIDDEN
// has none on purpose: reaching the assertion with it means a caller failed to stop before it, as
// GetHelpMessage does.
const char* OptionsCategoryHeading(OptionsCategory cat)
{
    switch (cat) {
    case OptionsCategory::GENERAL: return "Options:";
    case OptionsCategory::CONNECTION: return "Connection options:";
    case OptionsCategory::WALLET: return "Wallet options:";
    case OptionsCategory::WALLET_DEBUGGING: return "Wallet debugging/testing options:";
    case OptionsCategory::ZEROMQ: return "ZeroMQ notification options:";
    case OptionsCategory::DEBUGGING: return "Debugging/Testing options:";
    case OptionsCategory::CHAIN_SELECTION: return "Chain selection options:";
    case OptionsCategory::NODE_RELAY: return "Node relay options:";
    case OptionsCategory::BLOCK_CREATION: return "Block creation options:";
    case OptionsCategory::RPC_SERVER: return "RPC server options:";
    case OptionsCategory::UI: return "UI Options:";
    case OptionsCategory::COMMANDS: return "Commands:";
    case OptionsCategory::REGISTER_COMMANDS: return "Register Commands:";
    case OptionsCategory::CLI_COMMANDS: return "CLI Commands:";
    case OptionsCategory::IPC: return "IPC interprocess connection options:";
    case OptionsCategory::HIDDEN: break;
    }
    Assert(false);
    return "";
}

} // namespace

// Splits a key without its leading dash into section, negation and name, in that order, because
// the "no" prefix follows the section. For example "regtest.nofoo" gives section "regtest",
// negated, name "foo". Just one "no" is removed, and the section stays empty when there is no dot.
KeyInfo ParseKeyInfo(const std::string& key)
{
    KeyInfo result;
    std::string name{key};
    if (const size_t dot = name.find('.'); dot != std::string::npos) {
        result.section = name.substr(0, dot);
        name.erase(0, dot + 1);
    }
    if (name.starts_with("no")) {
        name.erase(0, 2);
        result.negated = true;
    }
    result.name = std::move(name);
    return result;
}

// Turns one key and its optional value into what gets stored. A negated key becomes a boolean and
// any other key becomes text: -nofoo and -nofoo=1 give false, -nofoo=0 gives true, -foo=0 gives
// the string "0". On nullopt the reason is in error.
std::optional<SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags,
                                            std::string& error)
{
    if (key.negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = tinyformat::format("Negating of -%s is meaningless and therefore forbidden", key.name);
            return std::nullopt;
        }
        // -nofoo=0 means -foo. The value is not logged: it may be a secret.
        if (value && !value->empty() && LocaleIndependentAtoi<int64_t>(*value) == 0) {
            LogWarning("Parsed potentially confusing double-negative -%s", key.name);
            return SettingsValue{true};
        }
        return SettingsValue{false};
    }
    // A null pointer means no equals sign was typed. -foo= passes this check, since its value is
    // present though empty.
    if (!value && (flags & ArgsManager::VALUE_REQUIRED)) {
        error = tinyformat::format("Can not set -%s with no value. Please specify value with -%s=value.", key.name,
                                   key.name);
        return std::nullopt;
    }
    // A bare -foo is stored as an empty string, which SettingToBool later reads as true.
    return SettingsValue{value ? *value : std::string{}};
}

// ---- Registration ----

void ArgsManager::AddArg(const std::string& name, const std::string& help, uint32_t flags,
                         const OptionsCategory& cat)
{
    // Commands have their own registration path, so the COMMAND flag must not arrive here.
    Assert((flags & ArgsManager::COMMAND) == 0);
    // Splits the name from its help hint: "-foo=<n>" is registered as "-foo" with the hint "=<n>".
    // Without an equals sign find returns npos, and the minimum turns that into the full length,
    // which leaves the hint empty.
    const size_t eq = std::min(name.find('='), name.size());
    const std::string key{name.substr(0, eq)};
    LOCK(m_lock);
    auto& options = m_options[cat];
    const auto ret = options.emplace(key, Option{name.substr(eq), help, flags});
    // Registering the same name twice in one category is a programming error and aborts here.
    Assert(ret.second);
    // The name is kept with its dash, so UsesDefaultSection must be asked with the dash too.
    if (flags & SECTION_ONLY) m_section_only_options.emplace(key);
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help)
{
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');
    LOCK(m_lock);
    // The first registered command switches the parser from accepting any word to accepting
    // registered commands only.
    m_accept_any_command = false;
    auto& commands = m_options[OptionsCategory::COMMANDS];
    const auto ret = commands.emplace(cmd, Option{"", help, COMMAND});
    Assert(ret.second);
}

void ArgsManager::AddHiddenArgs(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        AddArg(name, "", ANY_VALUE, OptionsCategory::HIDDEN);
    }
}

// Finds a name as it was registered: options with the dash, commands without. An empty result
// means the name is unknown, which differs from a known option whose flags are zero.
std::optional<uint32_t> ArgsManager::GetOptionFlags(const std::string& name) const
{
    LOCK(m_lock);
    for (const auto& [cat, options] : m_options) {
        if (const auto it = options.find(name); it != options.end()) return it->second.flags;
    }
    return std::nullopt;
}

// ---- Command line ----

bool ArgsManager::ParseParameters(int argc, const char* const argv[], std::string& error)
{
    LOCK(m_lock);
    m_settings.command_line_options.clear();

    for (int i = 1; i < argc; ++i) {
        std::string key{argv[i]};
        // A lone dash ends parsing, and the arguments after it are not read.
        if (key == "-") break;

        // Stays empty for -foo but holds an empty string for -foo=, a difference InterpretValue
        // relies on. The split comes before the lowercasing below, so values keep their case.
        std::optional<std::string> value;
        if (const size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        // Errors quote the key as typed, never the value (a password).
        const std::string typed_key{key};
        key = ToLower(key);

        if (!key.starts_with('-')) {
            // The first word without a dash ends the options. If commands were registered, it must
            // be one of them; otherwise any word passes.
            if (!m_accept_any_command && m_command.empty()) {
                const auto flags = GetOptionFlags(key);
                if (!flags || !(*flags & COMMAND)) {
                    error = tinyformat::format("Invalid command '%s'", typed_key);
                    return false;
                }
            }
            m_command.push_back(key);
            while (++i < argc) m_command.emplace_back(argv[i]);
            break;
        }

        // --foo reads as -foo.
        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        const KeyInfo keyinfo{ParseKeyInfo(key)};
        // The lookup uses the name with "no" removed, so -nofoo is accepted exactly when -foo is
        // registered.
        const auto flags = GetOptionFlags("-" + keyinfo.name);
        // Sections are for the config file only.
        if (!flags || !keyinfo.section.empty()) {
            error = tinyformat::format("Invalid parameter %s", typed_key);
            return false;
        }
        auto setting = InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error);
        if (!setting) return false;
        // Repeated options are appended in the order typed, so -foo=a -foo=b keeps both values for
        // GetArgs.
        m_settings.command_line_options[keyinfo.name].push_back(std::move(*setting));
    }

    // Includes are followed only from config files; -noincludeconf, alone
    // or last, passes and disables them.
    if (const auto* includes = common::FindEntry(m_settings.command_line_options, "includeconf")) {
        // The span leaves out what a later negation cancels: -includeconf=a -noincludeconf passes,
        // while -noincludeconf -includeconf=a fails.
        if (!common::SettingsSpan{*includes}.empty()) {
            error = "-includeconf cannot be used from commandline";
            return false;
        }
    }
    return true;
}

// Splits the stored words according to the parsing mode. With registered commands, "create x y"
// gives command "create" and args "x", "y"; when any word is accepted, command stays unset and all
// the words land in args.
std::optional<ArgsManager::CommandInvocation> ArgsManager::GetCommandInvocation() const
{
    LOCK(m_lock);
    if (m_command.empty()) return std::nullopt;
    CommandInvocation ret;
    auto it = m_command.begin();
    if (!m_accept_any_command) ret.command = *it++;
    ret.args.assign(it, m_command.end());
    return ret;
}

// Throws std::runtime_error when more than one option of the CLI_COMMANDS category is set. It
// needs the parsed settings, so call it after ParseParameters.
void ArgsManager::CheckSingleCliCommand() const
{
    LOCK(m_lock);
    const auto cli = m_options.find(OptionsCategory::CLI_COMMANDS);
    if (cli == m_options.end()) return;
    std::vector<std::string> set;
    for (const auto& [name, option] : cli->second) {
        if (IsArgSet(name)) set.push_back(name);
    }
    if (set.size() > 1) {
        throw std::runtime_error(tinyformat::format("Only one of %s may be specified.", JoinNames(set)));
    }
}

// ---- Forced values ----

void ArgsManager::ForceSetArg(const std::string& name, const std::string& value)
{
    LOCK(m_lock);
    m_settings.forced_settings[SettingName(name)] = value;
}

// Sets a value only if none exists yet, and returns whether it did. Holding the lock across both
// steps keeps another thread from setting the option in between. A negated option counts as set,
// so -nofoo blocks a soft value too.
bool ArgsManager::SoftSetArg(const std::string& name, const std::string& value)
{
    LOCK(m_lock);
    if (IsArgSet(name)) return false;
    ForceSetArg(name, value);
    return true;
}

bool ArgsManager::SoftSetBoolArg(const std::string& name, bool value)
{
    // Stored as text, not as a boolean, so a soft false reads as false through GetBoolArg but does
    // not make the option negated.
    return SoftSetArg(name, value ? "1" : "0");
}

bool ArgsManager::HasTestOption(const std::string& test_option) const
{
    const auto options = GetArgs("-test");
    // Compares the whole value and respects case, so -test=Addrman does not match "addrman".
    return std::ranges::find(options, test_option) != options.end();
}

// ---- Lookups ----

bool ArgsManager::UsesDefaultSection(const std::string& arg) const
{
    LOCK(m_lock);
    return m_network_section == ChainTypeToString(ChainType::MAIN) || !m_section_only_options.contains(arg);
}

SettingsValue ArgsManager::GetSetting(const std::string& arg) const
{
    LOCK(m_lock);
    return common::GetSetting(m_settings, m_network_section, SettingName(arg), !UsesDefaultSection(arg),
                              /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false);
}

SettingsValue ArgsManager::GetPersistentSetting(const std::string& name) const
{
    LOCK(m_lock);
    // This method takes the bare name, so the dash is put back for the section-only check; without
    // it no registered option would match.
    return common::GetSetting(m_settings, m_network_section, name, !UsesDefaultSection("-" + name),
                              /*ignore_nonpersistent=*/true, /*chain_type_lookup=*/false);
}

std::vector<SettingsValue> ArgsManager::GetSettingsList(const std::string& arg) const
{
    LOCK(m_lock);
    return common::GetSettingsList(m_settings, m_network_section, SettingName(arg), !UsesDefaultSection(arg));
}

// Only null means unset. False from a negation and an empty string both count as set.
bool ArgsManager::IsArgSet(const std::string& arg) const
{
    return !GetSetting(arg).is_null();
}

// True only for the boolean false. -foo=0 stores the string "0" and is therefore not negated,
// although GetBoolArg reads it as false.
bool ArgsManager::IsArgNegated(const std::string& arg) const
{
    return GetSetting(arg).is_false();
}

std::vector<std::string> ArgsManager::GetArgs(const std::string& arg) const
{
    std::vector<std::string> result;
    for (const SettingsValue& value : GetSettingsList(arg)) {
        result.push_back(value.is_false() ? "0" : value.is_true() ? "1" : value.get_str());
    }
    return result;
}

std::optional<std::string> ArgsManager::GetArg(const std::string& arg) const
{
    return SettingToString(GetSetting(arg));
}

std::string ArgsManager::GetArg(const std::string& arg, const std::string& default_value) const
{
    return SettingToString(GetSetting(arg), default_value);
}

std::optional<bool> ArgsManager::GetBoolArg(const std::string& arg) const
{
    return SettingToBool(GetSetting(arg));
}

bool ArgsManager::GetBoolArg(const std::string& arg, bool default_value) const
{
    return SettingToBool(GetSetting(arg), default_value);
}

template <SettingInt Int>
std::optional<Int> ArgsManager::GetIntArg(const std::string& arg) const
{
    return SettingToInt<Int>(GetSetting(arg));
}

template <SettingInt Int>
Int ArgsManager::GetIntArg(const std::string& arg, std::type_identity_t<Int> default_value) const
{
    return SettingToInt<Int>(GetSetting(arg), default_value);
}

fs::path ArgsManager::GetPathArg(const std::string& arg, const fs::path& default_value) const
{
    // Has to come before the text lookup, which turns false into "0" and would yield a path of
    // that name. A negated option gives an empty path, not the default.
    if (IsArgNegated(arg)) return fs::path{};
    const std::string text{GetArg(arg, "")};
    if (text.empty()) return default_value;
    // Normalising reduces "a/../dir/" to "dir/", which has no filename, so the parent path "dir"
    // is returned. A root such as "/" is its own parent and survives unchanged.
    fs::path result{fs::PathFromUtf8(text).lexically_normal()};
    // "dir/" and "dir" name the same directory.
    return result.has_filename() ? result : fs::path{result.parent_path()};
}

// ---- Whole-manager queries ----

std::set<std::string> ArgsManager::GetUnsuitableSectionOnlyArgs() const
{
    std::set<std::string> unsuitable;
    LOCK(m_lock);
    if (m_network_section.empty() || m_network_section == ChainTypeToString(ChainType::MAIN)) return unsuitable;
    for (const auto& arg : m_section_only_options) {
        if (common::OnlyInDefaultSection(m_settings, m_network_section, SettingName(arg))) unsuitable.insert(arg);
    }
    return unsuitable;
}

std::list<ArgsManager::ConfigSectionInfo> ArgsManager::GetUnrecognizedSections() const
{
    static const std::set<std::string> known_sections{
        ChainTypeToString(ChainType::REGTEST), ChainTypeToString(ChainType::SIGNET),
        ChainTypeToString(ChainType::TESTNET), ChainTypeToString(ChainType::TESTNET4),
        ChainTypeToString(ChainType::MAIN),
    };
    LOCK(m_lock);
    // Filters a copy, so the recorded sections stay intact for later calls.
    std::list<ConfigSectionInfo> unrecognized{m_config_sections};
    unrecognized.remove_if([](const ConfigSectionInfo& s) { return known_sections.contains(s.name); });
    return unrecognized;
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<SettingsValue>>& args) const
{
    const std::string section_str{section.empty() ? "" : "[" + section + "] "};
    for (const auto& [name, values] : args) {
        const auto flags = GetOptionFlags("-" + name);
        if (!flags) continue;
        for (const SettingsValue& value : values) {
            // Options flagged MASKED_VALUE show only asterisks, which keeps secrets out of the
            // log.
            const std::string text{(*flags & MASKED_VALUE) ? "****" : value.write()};
            LogInfo("%s %s%s=%s\n", prefix, section_str, name, text);
        }
    }
}

void ArgsManager::LogArgs() const
{
    LOCK(m_lock);
    for (const auto& [section, args] : m_settings.ro_config) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_settings.rw_settings) {
        // Section and negation are stripped before the flag lookup, so "regtest.foo" is masked
        // just as "foo" is. Looking up the raw name would find no flags and print the value.
        const auto flags = GetOptionFlags("-" + ParseKeyInfo(name).name);
        const bool masked{flags && (*flags & MASKED_VALUE)};
        // The names come from a file anyone may have edited.
        LogInfo("Setting file arg: %s = %s\n", SanitizeString(name), masked ? std::string{"****"} : value.write());
    }
    logArgsPrefix("Command-line arg:", "", m_settings.command_line_options);
}

// ---- Help ----

std::string ArgsManager::GetHelpMessage() const
{
    const bool show_debug{GetBoolArg("-help-debug", false)};
    std::string usage;
    LOCK(m_lock);
    for (const auto& [cat, options] : m_options) {
        // Ends the whole listing rather than skipping one category, so HIDDEN must sort after each
        // category that should be printed.
        if (cat == OptionsCategory::HIDDEN) break;
        // Without -help-debug only the heading is dropped here. Options in this category need
        // DEBUG_HELP as well, or they would be listed under the previous heading.
        if (cat != OptionsCategory::WALLET_DEBUGGING || show_debug) {
            usage += FormatHelpHeading(OptionsCategoryHeading(cat));
        }
        for (const auto& [name, option] : options) {
            if ((option.flags & DEBUG_HELP) && !show_debug) continue;
            usage += FormatHelpOption(name + option.value_hint, option.help_text);
        }
    }
    return usage;
}

void SetupHelpOptions(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::ANY_VALUE,
                OptionsCategory::GENERAL);
    // Registered so that the parser accepts them, and hidden so that the help text does not list
    // them separately.
    args.AddHiddenArgs({"-h", "-?"});
}

bool HelpRequested(const ArgsManager& args)
{
    return args.IsArgSet("-?") || args.IsArgSet("-h") || args.IsArgSet("-help") || args.IsArgSet("-help-debug");
}

std::string FormatHelpHeading(const std::string& heading)
{
    return heading + "\n\n";
}

std::string FormatHelpOption(const std::string& option, const std::string& help)
{
    static constexpr size_t WIDTH{72};
    static constexpr size_t INDENT{7};
    // The spaces added here indent the first help line, while FormatParagraph receives the same
    // indent for the lines it wraps.
    return "  " + option + "\n" + std::string(INDENT, ' ') + FormatParagraph(help, WIDTH, INDENT) + "\n\n";
}

// ---- Converters ----

std::optional<std::string> SettingToString(const SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_false()) return "0";
    if (value.is_true()) return "1";
    if (value.is_num()) return value.get_val_str();
    return value.get_str();
}

std::string SettingToString(const SettingsValue& value, const std::string& default_value)
{
    return SettingToString(value).value_or(default_value);
}

std::optional<bool> SettingToBool(const SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.get_bool();
    const std::string& text{value.get_str()};
    // Empty text is true because a bare -foo is stored that way. Otherwise the number decides: "0"
    // is false and "2" is true.
    return text.empty() || LocaleIndependentAtoi<int>(text) != 0;
}

bool SettingToBool(const SettingsValue& value, bool default_value)
{
    return SettingToBool(value).value_or(default_value);
}

// Booleans from negated names become numbers, so -nofoo reads as 0 and -nofoo=0 as 1. Null stays
// empty, which lets the overload below apply its default.
template <SettingInt Int>
std::optional<Int> SettingToInt(const SettingsValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return static_cast<Int>(value.get_bool() ? 1 : 0);
    if (value.is_num()) return value.get_int<Int>();
    return LocaleIndependentAtoi<Int>(value.get_str());
}

// The default's type takes no part in deduction, so callers name the integer type themselves and a
// plain literal converts to it.
template <SettingInt Int>
Int SettingToInt(const SettingsValue& value, std::type_identity_t<Int> default_value)
{
    return SettingToInt<Int>(value).value_or(default_value);
}

// The template bodies live in this source file, so other translation units can link only to the
// types instantiated below. Supporting another integer type means adding a line for it.
#define VELTRIX_INSTANTIATE_INT_READINGS(T)                                                   \
    template std::optional<T> SettingToInt<T>(const SettingsValue&);                          \
    template T SettingToInt<T>(const SettingsValue&, std::type_identity_t<T>);                \
    template std::optional<T> ArgsManager::GetIntArg<T>(const std::string&) const;            \
    template T ArgsManager::GetIntArg<T>(const std::string&, std::type_identity_t<T>) const;

VELTRIX_INSTANTIATE_INT_READINGS(int8_t)
VELTRIX_INSTANTIATE_INT_READINGS(uint8_t)
VELTRIX_INSTANTIATE_INT_READINGS(int16_t)
VELTRIX_INSTANTIATE_INT_READINGS(uint16_t)
VELTRIX_INSTANTIATE_INT_READINGS(int32_t)
VELTRIX_INSTANTIATE_INT_READINGS(uint32_t)
VELTRIX_INSTANTIATE_INT_READINGS(int64_t)
VELTRIX_INSTANTIATE_INT_READINGS(uint64_t)

#undef VELTRIX_INSTANTIATE_INT_READINGS
