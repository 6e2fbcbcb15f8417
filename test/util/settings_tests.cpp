#include <common/settings.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using common::Settings;
using common::SettingsSpan;

constexpr const char* NET{"test"};

SettingsValue Json(const char* text)
{
    SettingsValue v;
    if (!v.read(text)) ADD_FAILURE() << "bad fixture JSON: " << text;
    return v;
}

std::vector<SettingsValue> JsonList(const char* text)
{
    return Json(text).get_values();
}

std::string ListJson(const std::vector<SettingsValue>& values)
{
    SettingsValue arr{SettingsValue::VType::Array};
    arr.push_back_all(values);
    return arr.write();
}

// One option "foo" in every source that is not null; list sources are JSON
// arrays, forced and rw single JSON values.
struct Sources {
    const char* forced = nullptr;
    const char* cmd = nullptr;
    const char* rw = nullptr;
    const char* net = nullptr;
    const char* def = nullptr;
};

Settings MakeSettings(const Sources& s)
{
    Settings settings;
    if (s.forced) settings.forced_settings["foo"] = Json(s.forced);
    if (s.cmd) settings.command_line_options["foo"] = JsonList(s.cmd);
    if (s.rw) settings.rw_settings["foo"] = Json(s.rw);
    if (s.net) settings.ro_config[NET]["foo"] = JsonList(s.net);
    if (s.def) settings.ro_config[""]["foo"] = JsonList(s.def);
    // Other names and sections must never leak into foo.
    settings.command_line_options["bar"] = {SettingsValue{"x"}};
    settings.ro_config["main"]["foo"] = {SettingsValue{"other-network"}};
    return settings;
}

TEST(SettingsSpanTests, NegationPositions)
{
    struct Case {
        const char* values;
        bool empty;
        bool last_negated;
        size_t negated;
        const char* counted;
    };
    constexpr Case cases[] = {
        {"[]", true, false, 0, "[]"},
        {R"(["a"])", false, false, 0, R"(["a"])"},
        {"[false]", true, true, 1, "[]"},
        {R"(["a",false,"b","c"])", false, false, 2, R"(["b","c"])"},
        {R"([false,"a",false])", true, true, 3, "[]"},
        // true and null are values, not negations.
        {"[true,null]", false, false, 0, "[true,null]"},
    };
    for (const auto& c : cases) {
        const auto values = JsonList(c.values);
        const SettingsSpan span{values};
        EXPECT_EQ(span.empty(), c.empty) << c.values;
        EXPECT_EQ(span.last_negated(), c.last_negated) << c.values;
        EXPECT_EQ(span.negated(), c.negated) << c.values;
        EXPECT_EQ(ListJson({span.begin(), span.end()}), c.counted) << c.values;
    }
    const SettingsValue single{false};
    EXPECT_TRUE(SettingsSpan{single}.last_negated());
    EXPECT_TRUE(SettingsSpan{}.empty());
}

// The merge rules: precedence between sources, first-vs-last wins, negations,
// list collection and the ignored default section.
TEST(SettingsMergeTests, RuleTable)
{
    struct Case {
        Sources src;
        const char* value;            // GetSetting
        const char* value_no_default; // GetSetting, ignore_default_section
        const char* list;             // GetSettingsList
        const char* list_no_default;  // GetSettingsList, ignore_default_section
        bool only_default;            // OnlyInDefaultSection
    };
    const Case cases[] = {
        {{}, "null", "null", "[]", "[]", false},
        // The command line: the last occurrence wins.
        {{.cmd = R"(["1","2"])"}, R"("2")", R"("2")", R"(["1","2"])", R"(["1","2"])", false},
        {{.cmd = R"([""])"}, R"("")", R"("")", R"([""])", R"([""])", false},
        // A config section: the first occurrence wins.
        {{.def = R"(["1","2"])"}, R"("1")", "null", R"(["1","2"])", "[]", true},
        {{.def = R"(["a",false,"b","c"])"}, R"("b")", "null", R"(["b","c"])", "[]", true},
        {{.net = R"(["n1","n2"])"}, R"("n1")", R"("n1")", R"(["n1","n2"])", R"(["n1","n2"])", false},
        // The command line beats the settings file, which beats the config file.
        {{.cmd = R"(["y"])", .rw = R"("x")"}, R"("y")", R"("y")", R"(["y","x"])", R"(["y","x"])", false},
        {{.rw = R"("r")", .net = R"(["n"])"}, R"("r")", R"("r")", R"(["r","n"])", R"(["r","n"])", false},
        // The network section beats the default section.
        {{.net = R"(["n"])", .def = R"(["d"])"}, R"("n")", R"("n")", R"(["n","d"])", R"(["n"])", false},
        // A forced value stops the list, except for config values.
        {{.forced = R"("a")", .cmd = R"(["b"])", .rw = R"("r")", .def = R"(["c"])"},
         R"("a")", R"("a")", R"(["a","c"])", R"(["a"])", false},
        {{.forced = "false", .cmd = R"(["c"])"}, "false", "false", "[]", "[]", false},
        // A negation on the command line hides the config file.
        {{.cmd = "[false]", .def = R"(["1"])"}, "false", "false", "[]", "[]", true},
        {{.cmd = R"(["x",false])", .net = R"(["n"])"}, "false", "false", "[]", "[]", false},
        // Values after the negation count; config values are still appended.
        {{.cmd = R"(["a",false,"b"])", .def = R"(["c"])"}, R"("b")", R"("b")", R"(["b","c"])", R"(["b"])", false},
        {{.cmd = R"([false,"x"])", .net = R"(["n"])"}, R"("x")", R"("x")", R"(["x","n"])", R"(["x","n"])", false},
        // -nofoo=0 is stored as true, a value like any other.
        {{.cmd = "[true]", .def = R"(["d"])"}, "true", "true", R"([true,"d"])", "[true]", false},
        {{.rw = "false", .def = R"(["d"])"}, "false", "false", "[]", "[]", true},
        // A negation at the end of the default section applies even when the
        // default section is otherwise ignored.
        {{.def = R"(["1",false])"}, "false", "false", "[]", "[]", false},
        {{.net = "[false]", .def = R"(["d"])"}, "false", "false", "[]", "[]", true},
        {{.cmd = R"(["x"])", .def = "[false]"}, R"("x")", R"("x")", R"(["x"])", R"(["x"])", false},
        // A null settings-file value hides the config file.
        {{.rw = "null", .def = R"(["c"])"}, "null", "null", R"([null,"c"])", "[null]", false},
        // Settings-file arrays are flattened one level.
        {{.rw = R"(["w1","w2",["x"]])"}, R"(["w1","w2",["x"]])", R"(["w1","w2",["x"]])", R"(["w1","w2",["x"]])",
         R"(["w1","w2",["x"]])", false},
        // An empty list is visited but decides nothing.
        {{.cmd = "[]", .def = R"(["d"])"}, R"("d")", "null", R"(["d"])", "[]", true},
    };
    for (const auto& c : cases) {
        const Settings s{MakeSettings(c.src)};
        const std::string where{std::string{"forced="} + (c.src.forced ? c.src.forced : "-") +
                                " cmd=" + (c.src.cmd ? c.src.cmd : "-") + " rw=" + (c.src.rw ? c.src.rw : "-") +
                                " net=" + (c.src.net ? c.src.net : "-") + " def=" + (c.src.def ? c.src.def : "-")};
        EXPECT_EQ(common::GetSetting(s, NET, "foo", false, false, false).write(), c.value) << where;
        EXPECT_EQ(common::GetSetting(s, NET, "foo", true, false, false).write(), c.value_no_default) << where;
        EXPECT_EQ(ListJson(common::GetSettingsList(s, NET, "foo", false)), c.list) << where;
        EXPECT_EQ(ListJson(common::GetSettingsList(s, NET, "foo", true)), c.list_no_default) << where;
        EXPECT_EQ(common::OnlyInDefaultSection(s, NET, "foo"), c.only_default) << where;
    }
}

// Precedence over every combination of single-valued sources.
TEST(SettingsMergeTests, EveryCombinationOfSources)
{
    constexpr std::array<const char*, 5> names{"forced", "cmd", "rw", "net", "def"};
    for (unsigned mask = 0; mask < 32; ++mask) {
        const auto has = [&](size_t i) { return (mask >> i) & 1; };
        Settings s;
        if (has(0)) s.forced_settings["foo"] = names[0];
        if (has(1)) s.command_line_options["foo"] = {SettingsValue{names[1]}};
        if (has(2)) s.rw_settings["foo"] = names[2];
        if (has(3)) s.ro_config[NET]["foo"] = {SettingsValue{names[3]}};
        if (has(4)) s.ro_config[""]["foo"] = {SettingsValue{names[4]}};

        // Without a selected network the network section is never read.
        for (const char* section : {NET, ""}) {
            for (const bool ignore_default : {false, true}) {
                std::string first{"null"};
                std::string persistent{"null"};
                std::vector<SettingsValue> list;
                for (size_t i = 0; i < names.size(); ++i) {
                    if (!has(i) || (i == 3 && *section == '\0') || (i == 4 && ignore_default)) continue;
                    const std::string json{SettingsValue{names[i]}.write()};
                    if (first == "null") first = json;
                    if (persistent == "null" && i >= 2) persistent = json;
                    // Below a forced value only the config file adds values.
                    if (!has(0) || i == 0 || i >= 3) list.emplace_back(names[i]);
                }
                const std::string where{"mask " + std::to_string(mask) + " section '" + section + "'" +
                                        (ignore_default ? " ignoring default" : "")};
                EXPECT_EQ(common::GetSetting(s, section, "foo", ignore_default, false, false).write(), first) << where;
                EXPECT_EQ(common::GetSetting(s, section, "foo", ignore_default, true, false).write(), persistent)
                    << where;
                EXPECT_EQ(ListJson(common::GetSettingsList(s, section, "foo", ignore_default)), ListJson(list)) << where;
            }
        }
        EXPECT_EQ(common::OnlyInDefaultSection(s, NET, "foo"), mask == 16) << mask;
    }
}

// The network switches: the last value wins everywhere and a negation never
// decides.
TEST(SettingsMergeTests, ChainTypeLookup)
{
    struct Case {
        Sources src;
        const char* value;
    };
    const Case cases[] = {
        {{.cmd = "[false]", .def = R"(["1"])"}, R"("1")"},
        {{.def = R"(["1","2"])"}, R"("2")"},
        {{.cmd = R"(["1",false])"}, "null"},
        {{.cmd = R"(["0"])", .def = R"(["1"])"}, R"("0")"},
        {{.def = R"(["1",false])"}, "null"},
    };
    for (const auto& c : cases) {
        const Settings s{MakeSettings(c.src)};
        EXPECT_EQ(common::GetSetting(s, "", "foo", false, false, true).write(), c.value)
            << (c.src.cmd ? c.src.cmd : "-") << " " << (c.src.def ? c.src.def : "-");
    }
}

TEST(SettingsMergeTests, FindEntry)
{
    Settings s;
    s.ro_config[""]["includeconf"] = {SettingsValue{"a.conf"}};
    const auto* found = common::FindEntry(s.ro_config[""], "includeconf");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at(0).get_str(), "a.conf");
    EXPECT_EQ(common::FindEntry(s.ro_config[""], "include"), nullptr);
}

} // namespace
