/*
 * Checks how ArgsManager turns command-line words, config sections and settings-file values into
 * typed option readings, and what it rejects, throws or logs on the way. Command lines go through
 * the real ParseParameters, while TestArgs plants config and settings-file values straight into
 * the manager's state, so no file is read. The usual order is to register options, parse, plant
 * the other sources, then read back through lookups or through a dump of the stored command line.
 * Table-driven tests build a fresh manager for each row, so rows cannot influence each other. The
 * logger is shared by the whole process, so tests that look at log lines take it over through
 * LogCapture for their own duration.
 */
#include <common/args.h>

#include <logging.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

// Gives the tests the sources that the config and settings readers fill.
class TestArgs : public ArgsManager
{
public:
    // Selects the network whose config section the lookups consult. The name is stored as given,
    // with no check, and until this is called no network counts as selected, a state that
    // SectionOnlyOptions tests on purpose.
    void SetNetwork(const std::string& section)
    {
        LOCK(m_lock);
        m_network_section = section;
    }
    // Replaces the whole value list of one name in one section, so a second call overwrites and
    // does not append. The empty section name is the default section, and names carry no leading
    // dash. List order matters: {"1", false} ends in a negation and reads as negated.
    void SetConfig(const std::string& section, const std::string& name, std::vector<SettingsValue> values)
    {
        LOCK(m_lock);
        m_settings.ro_config[section][name] = std::move(values);
    }
    // Holds one value per name, so a later call replaces the earlier one, and several values need
    // a JSON array. The name is used unchanged as the key, which lets a test store "test.nopw"
    // with its section and negation prefixes still in place.
    void SetRw(const std::string& name, SettingsValue value)
    {
        LOCK(m_lock);
        m_settings.rw_settings[name] = std::move(value);
    }
    // Appends without looking for duplicates, so the same section name can be recorded from
    // several places and keeps its order of arrival.
    void AddConfigSection(std::string name, std::string file, int line)
    {
        LOCK(m_lock);
        m_config_sections.push_back({std::move(name), std::move(file), line});
    }
    // The command-line source as name=JSON list, names in order.
    std::string DumpCommandLine() const
    {
        LOCK(m_lock);
        std::string out;
        for (const auto& [name, values] : m_settings.command_line_options) {
            // Writing the values as a JSON array keeps their kind visible: the text "0" prints as
            // ["0"], a negation as [false]. A dump of joined plain texts could not tell these
            // apart.
            SettingsValue arr{SettingsValue::VType::Array};
            arr.push_back_all(values);
            out += (out.empty() ? "" : " ") + name + "=" + arr.write();
        }
        return out;
    }

    // Puts a program name in front, since argument zero is not an option. The pointer array lives
    // just for the duration of the call.
    bool Parse(std::initializer_list<const char*> args, std::string& error)
    {
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), args);
        return ParseParameters(static_cast<int>(argv.size()), argv.data(), error);
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper alone, so
    // the calling test carries on with whatever state the failed parse left behind.
    void MustParse(std::initializer_list<const char*> args)
    {
        std::string error;
        ASSERT_TRUE(Parse(args, error)) << error;
    }
};

// Reports unreadable text with ADD_FAILURE because an ASSERT macro cannot be used in a function
// that returns a value. The test is then marked as failed but still receives a value and goes on.
SettingsValue Json(const char* text)
{
    SettingsValue v;
    if (!v.read(text)) ADD_FAILURE() << "bad fixture JSON: " << text;
    return v;
}

// Routes the process-wide logger into a list for one test.
class LogCapture
{
public:
    // Saves the timestamp setting in the initializer list, before the body changes it. That
    // initializer reads through m_logger, so m_logger must stay declared ahead of
    // m_saved_timestamps. Timestamps are turned off so that lines can be compared as exact text.
    LogCapture() : m_logger{LogInstance()}, m_saved_timestamps{m_logger.m_log_timestamps}
    {
        m_logger.Disconnect();
        m_logger.m_log_timestamps = false;
        // The callback holds a pointer to this object, so the object must stay at its address
        // while connected and must outlive the connection.
        m_logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
        m_logger.StartLogging();
    }
    // Disconnects before the members are destroyed, as the callback writes into lines. The
    // timestamp setting goes back to its saved value, not to a fixed one, so later tests see the
    // logger as it was.
    ~LogCapture()
    {
        m_logger.Disconnect();
        m_logger.m_log_timestamps = m_saved_timestamps;
    }
    // One entry per callback call, with the trailing newline kept; expected texts must therefore
    // end in "\n".
    std::vector<std::string> lines;

private:
    VeltrixLog::Logger& m_logger;
    const bool m_saved_timestamps;
};

// Gives one option for each rule the grammar tests need: free use, a required value, no negation,
// and the special name. -includeconf has the same flags and category as -foo, so its rejection on
// the command line follows from its name. The "=<n>" part is help notation: the option is looked
// up as -bar.
void RegisterParseOptions(ArgsManager& args)
{
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-bar=<n>", "", ArgsManager::VALUE_REQUIRED, OptionsCategory::GENERAL);
    args.AddArg("-strict", "", ArgsManager::NO_NEGATION, OptionsCategory::CONNECTION);
    args.AddArg("-includeconf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
}

// ---- Command-line grammar ----

TEST(ArgsParseTests, Grammar)
{
    // Each row fills either stored or error. The other one is null and must not be compared.
    struct Case {
        std::vector<const char*> argv;
        const char* stored; // the command-line source after success
        const char* error;  // nullptr for success
    };
    // Names are lowercased and values keep their case, so -FOO=X stores "X" under foo. A "no"
    // prefix stores the opposite of the value's boolean reading: "1" and empty text read as true
    // and give false, while "0", "abc" and " +0 " read as false and give true. -strict=0 remains
    // the text "0", as it has no such prefix. For -includeconf the order counts: a value followed
    // by a negation is accepted, but a negation followed by a value is refused.
    const Case cases[] = {
        {{"-foo"}, R"(foo=[""])", nullptr},
        {{"-foo="}, R"(foo=[""])", nullptr},
        {{"-foo=a=b"}, R"(foo=["a=b"])", nullptr},
        {{"-FOO=X"}, R"(foo=["X"])", nullptr},
        {{"--foo=x"}, R"(foo=["x"])", nullptr},
        {{"-foo", "-foo=2", "-bar=1"}, R"(bar=["1"] foo=["","2"])", nullptr},
        {{"-nofoo"}, "foo=[false]", nullptr},
        {{"-nofoo=1"}, "foo=[false]", nullptr},
        {{"-nofoo="}, "foo=[false]", nullptr},
        {{"-nofoo=0"}, "foo=[true]", nullptr},
        {{"-nofoo=abc"}, "foo=[true]", nullptr},
        {{"-nofoo= +0 "}, "foo=[true]", nullptr},
        {{"-bar="}, R"(bar=[""])", nullptr},
        {{"-strict=0"}, R"(strict=["0"])", nullptr},
        // A lone "-" ends parsing.
        {{"-foo", "-", "-bogus"}, R"(foo=[""])", nullptr},
        {{"-includeconf=x", "-noincludeconf"}, R"(includeconf=["x",false])", nullptr},
        {{"-noincludeconf"}, "includeconf=[false]", nullptr},
        // Errors name the option as typed, never its value.
        {{"---foo=SECRET"}, nullptr, "Invalid parameter ---foo"},
        {{"-bogus=SECRET"}, nullptr, "Invalid parameter -bogus"},
        {{"-Bogus"}, nullptr, "Invalid parameter -Bogus"},
        {{"-=SECRET"}, nullptr, "Invalid parameter -"},
        {{"-regtest.foo=SECRET"}, nullptr, "Invalid parameter -regtest.foo"},
        {{"-foo.bar=SECRET"}, nullptr, "Invalid parameter -foo.bar"},
        {{"-nostrict"}, nullptr, "Negating of -strict is meaningless and therefore forbidden"},
        {{"-nostrict=SECRET"}, nullptr, "Negating of -strict is meaningless and therefore forbidden"},
        {{"-nostrict=0"}, nullptr, "Negating of -strict is meaningless and therefore forbidden"},
        {{"-bar"}, nullptr, "Can not set -bar with no value. Please specify value with -bar=value."},
        {{"-includeconf=SECRET"}, nullptr, "-includeconf cannot be used from commandline"},
        {{"-noincludeconf", "-includeconf=SECRET"}, nullptr, "-includeconf cannot be used from commandline"},
    };
    for (const auto& c : cases) {
        TestArgs args;
        RegisterParseOptions(args);
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string error;
        const bool ok{args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)};
        // The printed arguments tell apart the rows of a loop that all fail at the same source
        // line.
        const std::string where{testing::PrintToString(c.argv)};
        // A failing row checks the message alone; what the parser had stored by then is not part
        // of the expectation.
        if (c.error) {
            EXPECT_FALSE(ok) << where;
            EXPECT_EQ(error, c.error) << where;
        } else {
            EXPECT_TRUE(ok) << where << ": " << error;
            EXPECT_EQ(args.DumpCommandLine(), c.stored) << where;
        }
    }
}

// The first parse gives both -foo and -bar. Afterwards -bar is gone and foo holds just "3", not
// "1" and "3", so each parse starts from an empty command-line source.
TEST(ArgsParseTests, ParsingAgainReplacesTheCommandLine)
{
    TestArgs args;
    RegisterParseOptions(args);
    args.MustParse({"-foo=1", "-bar=2"});
    args.MustParse({"-foo=3"});
    EXPECT_EQ(args.DumpCommandLine(), R"(foo=["3"])");
}

// The capture must exist before parsing, because the warning is emitted while the arguments are
// read. "SECRET" is no number and reads as false, so negating it yields true, which is the double
// negative being warned about. ElementsAre also proves that nothing else was logged.
TEST(ArgsParseTests, DoubleNegativeIsLoggedWithoutItsValue)
{
    LogCapture capture;
    TestArgs args;
    RegisterParseOptions(args);
    args.MustParse({"-nofoo=SECRET"});
    EXPECT_THAT(capture.lines, ElementsAre("[warning] Parsed potentially confusing double-negative -foo\n"));
    EXPECT_EQ(args.GetBoolArg("-foo"), true);
}

TEST(ArgsParseTests, CommandWords)
{
    // On an error row command and options are null, so the loop has to leave such a row before
    // comparing them.
    struct Case {
        bool register_commands;
        std::vector<const char*> argv;
        const char* command;
        std::vector<std::string> words;
        const char* options; // the command-line source
        const char* error;
    };
    // The first word that is not an option ends option parsing. In the first row -foo is stored,
    // GET becomes the command "get", and the rest are passed on as typed, even the unregistered
    // -bogus. Text after "=" in the command word is dropped, so set=SECRET runs "set". Error
    // messages keep the case as typed but also leave out the value. With no commands registered,
    // the command is empty and the first word moves into the argument list.
    const Case cases[] = {
        {true, {"-foo", "GET", "-bogus", "x=1"}, "get", {"-bogus", "x=1"}, R"(foo=[""])", nullptr},
        {true, {"set=SECRET"}, "set", {}, "", nullptr},
        {true, {"a", "-b"}, nullptr, {}, nullptr, "Invalid command 'a'"},
        {true, {"A=SECRET"}, nullptr, {}, nullptr, "Invalid command 'A'"},
        {true, {""}, nullptr, {}, nullptr, "Invalid command ''"},
        // An option name is no command.
        {true, {"foo"}, nullptr, {}, nullptr, "Invalid command 'foo'"},
        // Without registered commands every word is an argument and later
        // options are not parsed.
        {false, {"a", "-b", "c"}, "", {"a", "-b", "c"}, "", nullptr},
        // A leading "/" is no option prefix here.
        {false, {"/foo=X"}, "", {"/foo"}, "", nullptr},
    };
    for (const auto& c : cases) {
        TestArgs args;
        RegisterParseOptions(args);
        // Registering even one command changes the meaning of the first word from plain argument
        // to command name, which is why each row chooses.
        if (c.register_commands) {
            args.AddCommand("get", "Get it");
            args.AddCommand("set", "Set it");
        }
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string error;
        const bool ok{args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)};
        const std::string where{testing::PrintToString(c.argv)};
        if (c.error) {
            EXPECT_FALSE(ok) << where;
            EXPECT_EQ(error, c.error) << where;
            // Skips the checks below, which would build strings from null pointers and read an
            // invocation that a failed parse need not provide.
            continue;
        }
        ASSERT_TRUE(ok) << where << ": " << error;
        const auto invocation = args.GetCommandInvocation();
        // Must be fatal, as the optional is dereferenced on the next lines.
        ASSERT_TRUE(invocation) << where;
        EXPECT_EQ(invocation->command, c.command) << where;
        EXPECT_EQ(invocation->args, c.words) << where;
        EXPECT_EQ(args.DumpCommandLine(), c.options) << where;
    }

    // With no words at all there is no invocation. This differs from an invocation with an empty
    // command, which is what words without registered commands produce.
    TestArgs none;
    none.MustParse({});
    EXPECT_FALSE(none.GetCommandInvocation());
}

// ---- Registry ----

TEST(ArgsRegistryTests, OptionFlags)
{
    ArgsManager args;
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // The same name in two categories is allowed; the lower category wins.
    args.AddArg("-twice", "", ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
    // Registered second yet found first, which shows that the category decides and not the order
    // of the calls.
    args.AddArg("-twice", "", ArgsManager::DEBUG_HELP, OptionsCategory::CONNECTION);
    args.AddHiddenArgs({"-h", "-?"});
    args.AddCommand("run", "");

    // The lookup key is the name with its dash and without the "=<dir>" help part, so both the
    // full registered text and the bare name find nothing.
    EXPECT_EQ(args.GetOptionFlags("-datadir"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.GetOptionFlags("-datadir=<dir>"), std::nullopt);
    EXPECT_EQ(args.GetOptionFlags("datadir"), std::nullopt);
    EXPECT_EQ(args.GetOptionFlags("-twice"), ArgsManager::DEBUG_HELP);
    EXPECT_EQ(args.GetOptionFlags("-?"), ArgsManager::ANY_VALUE);
    // Commands are kept under their bare name, so the dash that options need makes the lookup fail
    // here.
    EXPECT_EQ(args.GetOptionFlags("run"), ArgsManager::COMMAND);
    EXPECT_EQ(args.GetOptionFlags("-run"), std::nullopt);
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary ones, before other
// tests have started threads.
TEST(ArgsRegistryDeathTest, RegistrationErrorsStopTheProcess)
{
    // In this style the child process runs the test again from its start up to the death
    // statement, instead of continuing from a fork, which matters in a program that also uses
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ArgsManager args;
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddCommand("cmd", "");
    // The part from "=" on is cut off, so this is a second -foo in the same category. The patterns
    // are matched against the error output and quote the failed condition, so rewording an
    // assertion in the registry breaks them. Each statement runs in a child, and args in this
    // process keeps just -foo and cmd.
    EXPECT_DEATH(args.AddArg("-foo=<x>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL), "ret.second");
    EXPECT_DEATH(args.AddArg("-bar", "", ArgsManager::COMMAND, OptionsCategory::COMMANDS),
                 "\\(flags & ArgsManager::COMMAND\\) == 0");
    EXPECT_DEATH(args.AddCommand("cmd", ""), "ret.second");
    EXPECT_DEATH(args.AddCommand("a=b", ""), "cmd.find\\('='\\) == std::string::npos");
    EXPECT_DEATH(args.AddCommand("-a", ""), "cmd.at\\(0\\) != '-'");
    // An empty name has no first character, so cmd.at(0) throws before its comparison can fail.
    // That is why this case expects an exception and not the end of the process.
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);
}

TEST(ArgsRegistryTests, CheckSingleCliCommand)
{
    TestArgs args;
    args.AddArg("-getinfo", "", ArgsManager::ANY_VALUE, OptionsCategory::CLI_COMMANDS);
    args.AddArg("-netinfo", "", ArgsManager::ANY_VALUE, OptionsCategory::CLI_COMMANDS);
    args.AddArg("-generate", "", ArgsManager::ANY_VALUE, OptionsCategory::CLI_COMMANDS);
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // One CLI command next to an ordinary option is fine: just options of the CLI_COMMANDS
    // category are counted.
    args.MustParse({"-getinfo", "-foo"});
    EXPECT_NO_THROW(args.CheckSingleCliCommand());
    // A negation is a value too.
    args.MustParse({"-netinfo=4", "-nogetinfo", "-generate", "-foo"});
    // Caught by hand because the text matters too: the names come out sorted, not in typed order,
    // and -foo is not among them. The ADD_FAILURE reports the case where nothing is thrown.
    try {
        args.CheckSingleCliCommand();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only one of -generate, -getinfo, -netinfo may be specified.");
    }

    // With no option of that category registered, the check has nothing to count and passes.
    TestArgs without;
    EXPECT_NO_THROW(without.CheckSingleCliCommand());
}

// ---- Forced values ----

TEST(ArgsForcedTests, SoftAndForceSet)
{
    TestArgs args;
    RegisterParseOptions(args);
    args.AddArg("-cfg", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-neg", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-flag", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // Prepares one case per source: -foo has a command-line value, -neg a negation and -cfg a
    // config value, while -bar and -flag stay unset so that a soft set can succeed.
    args.MustParse({"-foo=cmd", "-noneg"});
    args.SetConfig("", "cfg", {SettingsValue{"file"}});

    // Any value from any source, a negation included, blocks a soft set.
    EXPECT_FALSE(args.SoftSetArg("-foo", "soft"));
    EXPECT_FALSE(args.SoftSetArg("-cfg", "soft"));
    EXPECT_FALSE(args.SoftSetArg("-neg", "soft"));
    EXPECT_EQ(args.GetArg("-foo"), "cmd");
    EXPECT_EQ(args.GetArg("-cfg"), "file");
    EXPECT_TRUE(args.IsArgNegated("-neg"));

    // The first soft set takes effect because -bar has no value, and its result then counts as a
    // value itself, so the second one is refused and "soft" stays.
    EXPECT_TRUE(args.SoftSetArg("-bar", "soft"));
    EXPECT_FALSE(args.SoftSetArg("-bar", "again"));
    EXPECT_EQ(args.GetArg("-bar"), "soft");
    // The boolean is stored as text, false becoming "0". It therefore reads back like -flag=0.
    EXPECT_TRUE(args.SoftSetBoolArg("-flag", false));
    EXPECT_EQ(args.GetArg("-flag"), "0");

    // A forced value beats the command line and replaces an earlier one.
    args.ForceSetArg("-foo", "forced");
    args.ForceSetArg("-foo", "forced2");
    EXPECT_EQ(args.GetArg("-foo"), "forced2");
    // The list form holds the forced value alone, although -foo=cmd was parsed as well.
    EXPECT_THAT(args.GetArgs("-foo"), ElementsAre("forced2"));
}

TEST(ArgsForcedTests, HasTestOption)
{
    TestArgs args;
    args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING);
    args.MustParse({"-test=addrman", "-test=bip94"});
    EXPECT_TRUE(args.HasTestOption("addrman"));
    EXPECT_TRUE(args.HasTestOption("bip94"));
    // Names are compared as a whole: "addr" is just the beginning of the given "addrman" and does
    // not match.
    EXPECT_FALSE(args.HasTestOption("addr"));
    EXPECT_FALSE(args.HasTestOption("reindex_after_failure_noninteractive_yes"));
    // Must be fatal, since the lines below index up to element 4. Adding a test option means
    // raising this count.
    ASSERT_EQ(TEST_OPTION_TEXTS.size(), 5U);
    EXPECT_EQ(TEST_OPTION_TEXTS[0], "addrman (use deterministic addrman)");
    EXPECT_TRUE(TEST_OPTION_TEXTS[3].starts_with("hold ("));
    EXPECT_TRUE(TEST_OPTION_TEXTS[4].starts_with("scanprogress ("));
}

// ---- Lookups ----

// Typed readings of one value, however it was set.
TEST(ArgsLookupTests, TypedReadings)
{
    // str also tells whether the option is set at all: IsArgSet is expected to equal
    // str.has_value(). When bool_throws is true, boolean is not read.
    struct Case {
        std::vector<const char*> argv; // sets -foo
        const char* rw;                // or a settings-file value (JSON)
        std::optional<std::string> str;
        std::optional<bool> boolean;   // nullopt with bool_throws: throws
        bool bool_throws;
        std::optional<int64_t> integer;
    };
    // A text reads as true if it is empty or its leading integer is not zero. Thus "-foo" is true
    // with integer 0, "abc" is false, and " -12x" skips the blank, stops at x and gives -12 and
    // true. Of repeated values the last one counts. A JSON number has text and integer readings
    // but no boolean one, while the quoted "7" behaves like a command-line text.
    const Case cases[] = {
        {{}, nullptr, std::nullopt, std::nullopt, false, std::nullopt},
        {{"-foo"}, nullptr, "", true, false, 0},
        {{"-nofoo"}, nullptr, "0", false, false, 0},
        {{"-nofoo=0"}, nullptr, "1", true, false, 1},
        {{"-foo=abc"}, nullptr, "abc", false, false, 0},
        {{"-foo=2"}, nullptr, "2", true, false, 2},
        {{"-foo=0"}, nullptr, "0", false, false, 0},
        {{"-foo= -12x"}, nullptr, " -12x", true, false, -12},
        {{"-foo=1", "-foo=0"}, nullptr, "0", false, false, 0},
        {{}, "5", "5", std::nullopt, true, 5},
        {{}, "true", "1", true, false, 1},
        {{}, "false", "0", false, false, 0},
        {{}, R"("7")", "7", true, false, 7},
        {{}, "-9223372036854775808", "-9223372036854775808", std::nullopt, true, INT64_MIN},
    };
    for (const auto& c : cases) {
        TestArgs args;
        args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string error;
        ASSERT_TRUE(args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
        if (c.rw) args.SetRw("foo", Json(c.rw));
        const std::string where{testing::PrintToString(c.argv) + " rw " + (c.rw ? c.rw : "-")};

        EXPECT_EQ(args.GetArg("-foo"), c.str) << where;
        // The default stands in for an unset option, not for an empty one: a bare -foo still gives
        // the empty text.
        EXPECT_EQ(args.GetArg("-foo", "dflt"), c.str.value_or("dflt")) << where;
        EXPECT_EQ(args.IsArgSet("-foo"), c.str.has_value()) << where;
        if (c.bool_throws) {
            EXPECT_THROW(args.GetBoolArg("-foo"), UniValue::type_error) << where;
        } else {
            EXPECT_EQ(args.GetBoolArg("-foo"), c.boolean) << where;
            // Both defaults are tried because one of them equals the right answer and would hide a
            // lookup that wrongly returned its default.
            EXPECT_EQ(args.GetBoolArg("-foo", true), c.boolean.value_or(true)) << where;
            EXPECT_EQ(args.GetBoolArg("-foo", false), c.boolean.value_or(false)) << where;
        }
        EXPECT_EQ(args.GetIntArg("-foo"), c.integer) << where;
        EXPECT_EQ(args.GetIntArg("-foo", 42), c.integer.value_or(42)) << where;
    }
}

// Integer readings per type: texts saturate, settings-file numbers must fit.
TEST(ArgsLookupTests, IntegerRanges)
{
    struct Case {
        const char* arg; // a command-line argument, or "rw:" and a settings-file value (JSON)
        // A plain function pointer is enough because the readers below capture nothing, and it
        // lets one table mix integer types.
        std::string (*read)(const ArgsManager&);
        const char* expected; // nullptr: "JSON integer out of range"
    };
    // std::to_string promotes int8_t to int, so the result is digits and not a character. The
    // dereference relies on -n being set, as it is in each row.
    constexpr auto r8 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<int8_t>("-n")); };
    constexpr auto ru8 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<uint8_t>("-n")); };
    constexpr auto r16 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<int16_t>("-n")); };
    // Uses the form with a default, which returns a plain integer. The bare -n row expects 0, so a
    // 9 there would mean that the default had replaced a value that was set.
    constexpr auto ru16 = [](const ArgsManager& a) { return std::to_string(a.GetIntArg<uint16_t>("-n", 9)); };
    constexpr auto r32 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<int>("-n")); };
    constexpr auto ru32 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<unsigned int>("-n")); };
    constexpr auto r64 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg("-n")); };
    constexpr auto ru64 = [](const ArgsManager& a) { return std::to_string(*a.GetIntArg<uint64_t>("-n")); };
    // As text, 300 read as uint8_t is clamped to 255 and -1 read as unsigned becomes 0. As JSON,
    // 255 fits uint8_t but 256 throws. 1e3 throws as well, although it equals a whole number,
    // because the notation has to be a plain integer.
    const Case cases[] = {
        {"-n=99999999999", r32, "2147483647"},
        {"-n=-99999999999", r32, "-2147483648"},
        {"-n=99999999999", r64, "99999999999"},
        {"-n=-1", ru32, "0"},
        {"-n=-1", ru64, "0"},
        {"-n=18446744073709551615", ru64, "18446744073709551615"},
        {"-n=300", ru8, "255"},
        {"-n=-200", r8, "-128"},
        {"-n=+77", r16, "77"},
        {"-n=70000", ru16, "65535"},
        {"-n", ru16, "0"},
        {"rw:99999999999", r32, nullptr},
        {"rw:99999999999", r64, "99999999999"},
        {"rw:1.5", r64, nullptr},
        {"rw:1e3", r64, nullptr},
        {"rw:-1", ru64, nullptr},
        {"rw:255", ru8, "255"},
        {"rw:256", ru8, nullptr},
        {"rw:-32768", r16, "-32768"},
        {"rw:true", r8, "1"},
    };
    for (const auto& c : cases) {
        TestArgs args;
        args.AddArg("-n", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        if (std::string_view{c.arg}.starts_with("rw:")) {
            // Skips the three characters of "rw:", leaving the JSON text.
            args.SetRw("n", Json(c.arg + 3));
        } else {
            args.MustParse({c.arg});
        }
        if (c.expected) {
            EXPECT_EQ(c.read(args), c.expected) << c.arg;
        } else {
            try {
                c.read(args);
                ADD_FAILURE() << c.arg << ": no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "JSON integer out of range") << c.arg;
            }
        }
    }
}

TEST(ArgsLookupTests, WrongKindsThrow)
{
    TestArgs args;
    args.AddArg("-a", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.SetRw("a", Json(R"(["x",{"k":1}])"));
    EXPECT_THROW(args.GetArg("-a"), UniValue::type_error);
    EXPECT_THROW(args.GetBoolArg("-a"), UniValue::type_error);
    EXPECT_THROW(args.GetIntArg("-a"), UniValue::type_error);
    // The list flattens the array; the object in it has no text form.
    EXPECT_THROW(args.GetArgs("-a"), UniValue::type_error);
    // This list is left as raw values, so both flattened elements are counted and the object
    // causes no error.
    EXPECT_EQ(args.GetSettingsList("-a").size(), 2U);

    // The number keeps its digits as written, trailing zero included.
    EXPECT_EQ(SettingToString(Json("1.50")), "1.50");
    // A null value means unset and yields the default, here and in the integer form below.
    EXPECT_EQ(SettingToString(SettingsValue{}, "d"), "d");
    EXPECT_THROW(SettingToBool(Json("1")), UniValue::type_error);
    EXPECT_THROW(SettingToString(Json("{}")), UniValue::type_error);
    EXPECT_EQ(SettingToInt<uint8_t>(SettingsValue{}, 3), 3);
}

TEST(ArgsLookupTests, Lists)
{
    TestArgs args;
    args.AddArg("-add", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-neg", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-num", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // A negation discards what came before it in the same source. For -add that drops "a" and
    // leaves "b" and the empty text, after which the config value "c" follows. For -neg, "x" is
    // dropped and the later true reads as "1".
    args.MustParse({"-add=a", "-noadd", "-add=b", "-add", "-neg=x", "-noneg", "-noneg=0"});
    args.SetConfig("", "add", {SettingsValue{"c"}});
    args.SetConfig("", "neg", {SettingsValue{"d"}});
    args.SetRw("num", Json(R"(["1",5])"));

    EXPECT_THAT(args.GetArgs("-add"), ElementsAre("b", "", "c"));
    // -noneg=0 is the value true after a negation: config values still follow.
    EXPECT_THAT(args.GetArgs("-neg"), ElementsAre("1", "d"));
    EXPECT_THAT(args.GetArgs("-missing"), ElementsAre());
    // List elements must be text or boolean, so the number 5 throws here, although GetArg would
    // read a lone 5 as "5".
    EXPECT_THROW(args.GetArgs("-num"), UniValue::type_error);

    // Now the negation comes last, so the list is empty and the config value "c" must not appear
    // either.
    args.MustParse({"-noadd"});
    EXPECT_THAT(args.GetArgs("-add"), ElementsAre());
    EXPECT_TRUE(args.IsArgNegated("-add"));
}

TEST(ArgsLookupTests, PathArg)
{
    struct Case {
        std::vector<const char*> argv;
        const char* expected;
    };
    // An unset or empty value gives the default, but a negation gives an empty path, so the two
    // can be told apart. Other values are normalized as text: in a//b/../c/./ the doubled slash,
    // the "b/.." pair and the final "./" vanish, leaving a/c. A trailing slash is removed except
    // where it is the whole path.
    const Case cases[] = {
        {{}, "default/path"},
        {{"-dir="}, "default/path"},
        {{"-nodir"}, ""},
        {{"-dir=a/b/"}, "a/b"},
        {{"-dir=a//b/../c/./"}, "a/c"},
        {{"-dir=/abs/dir"}, "/abs/dir"},
        {{"-dir=/"}, "/"},
        {{"-dir=x", "-dir=y/"}, "y"},
    };
    for (const auto& c : cases) {
        TestArgs args;
        args.AddArg("-dir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string error;
        ASSERT_TRUE(args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) << error;
        EXPECT_EQ(fs::PathToUtf8(args.GetPathArg("-dir", fs::path{"default/path"})), c.expected)
            << testing::PrintToString(c.argv);
    }
    // Without a default argument an unset option gives an empty path.
    TestArgs args;
    args.AddArg("-dir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    EXPECT_EQ(args.GetPathArg("-dir"), fs::path{});
}

// A section-only option counts from the default config section only on main.
TEST(ArgsLookupTests, SectionOnlyOptions)
{
    TestArgs args;
    args.AddArg("-port", "", ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY, OptionsCategory::CONNECTION);
    args.AddArg("-wallet", "", ArgsManager::ANY_VALUE | ArgsManager::SECTION_ONLY, OptionsCategory::WALLET);
    args.AddArg("-plain", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.SetConfig("", "port", {SettingsValue{"1"}});
    args.SetConfig("", "wallet", {SettingsValue{"w"}});
    args.SetConfig("", "plain", {SettingsValue{"p"}});
    // Only -wallet has a value in the network's own section, which is what separates it from -port
    // in the checks below.
    args.SetConfig("regtest", "wallet", {SettingsValue{"rw"}});

    // No network selected yet: ignored too, but not reported.
    EXPECT_FALSE(args.IsArgSet("-port"));
    EXPECT_TRUE(args.GetUnsuitableSectionOnlyArgs().empty());

    args.SetNetwork("regtest");
    EXPECT_FALSE(args.IsArgSet("-port"));
    EXPECT_THAT(args.GetArgs("-port"), ElementsAre());
    EXPECT_EQ(args.GetArg("-wallet"), "rw");
    EXPECT_THAT(args.GetArgs("-wallet"), ElementsAre("rw"));
    EXPECT_EQ(args.GetArg("-plain"), "p");
    // -port is reported because its sole value sits in the default section and is ignored on this
    // network. -wallet has a regtest value and -plain is not section-only, so neither is listed.
    EXPECT_THAT(args.GetUnsuitableSectionOnlyArgs(), ElementsAre("-port"));
    EXPECT_FALSE(args.UsesDefaultSection("-port"));
    EXPECT_TRUE(args.UsesDefaultSection("-plain"));

    // A negation at the end of the default section still applies.
    args.SetConfig("", "port", {SettingsValue{"1"}, SettingsValue{false}});
    EXPECT_TRUE(args.IsArgNegated("-port"));
    EXPECT_TRUE(args.GetUnsuitableSectionOnlyArgs().empty());

    // Replaces the negated list from the step above, so that -port has a usable value again before
    // the network changes.
    args.SetConfig("", "port", {SettingsValue{"1"}});
    args.SetNetwork("main");
    EXPECT_EQ(args.GetArg("-port"), "1");
    // On main the default section applies to section-only options too, and the regtest value "rw"
    // no longer plays a part.
    EXPECT_THAT(args.GetArgs("-wallet"), ElementsAre("w"));
    EXPECT_TRUE(args.GetUnsuitableSectionOnlyArgs().empty());
}

// Looks past forced and command-line values: first the config value is returned, then the
// settings-file value, which ranks above it. GetSetting still gives the forced one. The persistent
// lookup takes the name without a dash, and write() prints JSON, hence the quotes in the expected
// texts.
TEST(ArgsLookupTests, PersistentSetting)
{
    TestArgs args;
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.MustParse({"-foo=cmd"});
    args.ForceSetArg("-foo", "forced");
    args.SetConfig("", "foo", {SettingsValue{"file"}});
    EXPECT_EQ(args.GetPersistentSetting("foo").write(), R"("file")");
    args.SetRw("foo", SettingsValue{"rw"});
    EXPECT_EQ(args.GetPersistentSetting("foo").write(), R"("rw")");
    EXPECT_EQ(args.GetSetting("-foo").write(), R"("forced")");
}

// main, test and regtest are known and filtered out. The comparison respects case, so "Test"
// stays, and both "foo" entries are kept in order of arrival, each with its own file and line.
TEST(ArgsLookupTests, UnrecognizedSections)
{
    TestArgs args;
    args.AddConfigSection("foo", "veltrix.conf", 3);
    args.AddConfigSection("test", "veltrix.conf", 5);
    args.AddConfigSection("main", "veltrix.conf", 7);
    args.AddConfigSection("regtest", "inc.conf", 1);
    args.AddConfigSection("Test", "inc.conf", 2);
    args.AddConfigSection("foo", "inc.conf", 9);
    const auto sections = args.GetUnrecognizedSections();
    std::vector<std::string> seen;
    for (const auto& s : sections) seen.push_back(s.name + "@" + s.file + ":" + std::to_string(s.line));
    EXPECT_THAT(seen, ElementsAre("foo@veltrix.conf:3", "Test@inc.conf:2", "foo@inc.conf:9"));
}

TEST(ArgsLookupTests, LogArgsMasksValues)
{
    TestArgs args;
    args.AddArg("-pw=<pw>", "", ArgsManager::ANY_VALUE | ArgsManager::MASKED_VALUE, OptionsCategory::RPC_SERVER);
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.MustParse({"-foo=b", "-pw=SECRET3"});
    args.SetConfig("", "foo", {SettingsValue{"a"}, SettingsValue{false}});
    args.SetConfig("", "pw", {SettingsValue{"SECRET1"}});
    // Not registered, and absent from the expected lines: config values of unknown options are not
    // logged, whereas the equally unknown "other" from the settings file is.
    args.SetConfig("", "bogus", {SettingsValue{"z"}});
    args.SetConfig("test", "foo", {SettingsValue{"t"}});
    args.SetRw("pw", SettingsValue{"SECRET2"});
    // Masking has to find pw behind the "test." section and the "no" prefix, or the value would be
    // printed.
    args.SetRw("test.nopw", SettingsValue{"SECRET4"});
    args.SetRw("other", Json("5"));
    // A name from an edited settings file cannot forge a log line.
    args.SetRw("x\n2026-01-01T00:00:00Z forged", SettingsValue{"v\n"});

    // Created after the setup so that the list holds the output of LogArgs alone.
    LogCapture capture;
    args.LogArgs();
    // The order is fixed: config values with the default section first, then settings-file values,
    // then the command line, with names sorted within each group. The line break is dropped from
    // the forged name, while the one in the value appears as a JSON escape, so each setting stays
    // on one line.
    EXPECT_THAT(capture.lines, ElementsAre("Config file arg: foo=\"a\"\n", "Config file arg: foo=false\n",
                                           "Config file arg: pw=****\n", "Config file arg: [test] foo=\"t\"\n",
                                           "Setting file arg: other = 5\n", "Setting file arg: pw = ****\n",
                                           "Setting file arg: test.nopw = ****\n",
                                           "Setting file arg: x2026-01-01T00:00:00Z forged = \"v\\n\"\n",
                                           "Command-line arg: foo=\"b\"\n", "Command-line arg: pw=****\n"));
    // Keeps the masking rule checked on its own, even if the exact expected lines above are
    // edited.
    for (const auto& line : capture.lines) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
}

// Lookups from many threads while a soft set happens.
TEST(ArgsLookupTests, ConcurrentLookups)
{
    TestArgs args;
    args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.MustParse({"-foo=1"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; args
        // is shared by reference on purpose.
        threads.emplace_back([&args, t] {
            for (int i = 0; i < 500; ++i) {
                EXPECT_EQ(args.GetIntArg("-foo", 0), 1);
                // Each thread uses a name of its own, so its first call stores the value and the
                // other 499 are refused. These writes overlap with the other threads' reads of
                // -foo, which must stay 1 throughout.
                args.SoftSetArg("-bar" + std::to_string(t), "x");
            }
        });
    }
    // Joining comes before the last lookup so that -bar0 is surely set, and before the vector is
    // destroyed, as destroying a joinable std::thread ends the process.
    for (auto& th : threads) th.join();
    EXPECT_EQ(args.GetArg("-bar0"), "x");
}

} // namespace
