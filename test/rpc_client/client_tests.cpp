/*
 * Checks how command-line words become JSON arguments for RPC calls, from the conversion table up
 * to whole argument lists. The first tests pin the table's layout and the lookups by position and
 * by name. The next feeds hand-made rows to ParseArgValue, which turns one word into one value.
 * The last two send whole command lines through the positional and named converters and compare
 * the compact JSON, or the error text, exactly.
 */
#include <rpc/client.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(RPCArgConversionTable, Invariants)
{
    // The counts by format below must add up to this: 283 + 45 + 3 = 331. A new row changes the
    // total and one of them.
    EXPECT_EQ(g_rpc_arg_conversions.size(), 331U);
    std::map<RPCArgFormat, int> formats;
    std::vector<std::string_view> runs;
    std::set<std::string_view> seen;
    for (size_t i = 0; i < g_rpc_arg_conversions.size(); ++i) {
        const auto& row{g_rpc_arg_conversions[i]};
        ++formats[row.format];
        // A row whose method differs from the row before starts a new run. Each method may have
        // one run only, so the insert fails if the name already headed an earlier one, as it would
        // for rows ordered getblock, send, getblock.
        if (i == 0 || g_rpc_arg_conversions[i - 1].method_name != row.method_name) {
            EXPECT_TRUE(seen.insert(row.method_name).second) << "broken run of " << row.method_name;
            runs.push_back(row.method_name);
        } else {
            // Equal positions are allowed because two names can share one: dumptxoutset has both
            // rollback and options at 2.
            EXPECT_LE(g_rpc_arg_conversions[i - 1].param_index, row.param_index) << row.method_name << " " << row.param_name;
        }
    }
    EXPECT_EQ(runs.size(), 109U);
    EXPECT_EQ(formats[RPCArgFormat::Json], 283);
    EXPECT_EQ(formats[RPCArgFormat::String], 45);
    EXPECT_EQ(formats[RPCArgFormat::JsonOrString], 3);
    // The order of the runs is part of the table.
    EXPECT_EQ(runs.front(), "setmocktime");
    EXPECT_EQ(runs[29], "getblock");
    EXPECT_EQ(runs[94], "addconnection");
    EXPECT_EQ(runs[95], "decodepsbt");
    EXPECT_EQ(runs.back(), "walletpassphrasechange");
    // Only the last 14 methods list nothing but strings.
    for (size_t r = 0; r < runs.size(); ++r) {
        // One row of another format is enough to clear this. With 109 runs, the last 14 are those
        // from index 95 on.
        bool all_string{true};
        for (const auto& row : g_rpc_arg_conversions) {
            if (row.method_name == runs[r] && row.format != RPCArgFormat::String) all_string = false;
        }
        EXPECT_EQ(all_string, r >= 95) << runs[r];
    }
    std::vector<std::string> fallback;
    for (const auto& row : g_rpc_arg_conversions) {
        if (row.format == RPCArgFormat::JsonOrString) fallback.push_back(std::string{row.method_name} + " " + std::to_string(row.param_index) + " " + std::string{row.param_name});
    }
    EXPECT_EQ(fallback, (std::vector<std::string>{"gettxoutsetinfo 1 hash_or_height", "dumptxoutset 2 rollback", "getblockstats 0 hash_or_height"}));
}

// One lookup and the row it should find. Without found_name the last two fields are not compared,
// so their 0 and Json in such cases are only fillers.
struct LookupCase {
    std::string_view method;
    std::optional<int32_t> position; // by position when set, by name otherwise
    std::string_view name;
    std::optional<std::string_view> found_name; // nullopt: no row
    int32_t found_index;
    RPCArgFormat found_format;
};

// Names match exactly, with regard to case and length: GETBLOCK, getbloc and getblocks find
// nothing next to getblock. A position can also lack a row, as getblock 0 does. Where dumptxoutset
// has two rows at position 2, the position finds options, while rollback is reached by its name.
const LookupCase LOOKUP_CASES[] = {
    {"listunspent", 4, "", "query_options", 4, RPCArgFormat::Json},
    {"gethdkeys", 0, "", "active_only", 0, RPCArgFormat::Json},
    {"dumptxoutset", 2, "", "options", 2, RPCArgFormat::Json},
    {"getblock", 0, "", std::nullopt, 0, RPCArgFormat::Json},
    {"getblock", 1, "", "verbosity", 1, RPCArgFormat::Json},
    {"fundrawtransaction", 1, "", "options", 1, RPCArgFormat::Json},
    {"send", std::nullopt, "fee_rate", "fee_rate", 3, RPCArgFormat::Json},
    {"send", std::nullopt, "conf_target", "conf_target", 1, RPCArgFormat::Json},
    {"sendall", std::nullopt, "fee_rate", "fee_rate", 3, RPCArgFormat::Json},
    {"dumptxoutset", std::nullopt, "rollback", "rollback", 2, RPCArgFormat::JsonOrString},
    {"getblock", std::nullopt, "Verbosity", std::nullopt, 0, RPCArgFormat::Json},
    {"getblock", std::nullopt, "blockhash", std::nullopt, 0, RPCArgFormat::Json},
    {"GETBLOCK", 1, "", std::nullopt, 0, RPCArgFormat::Json},
    {"getbloc", 1, "", std::nullopt, 0, RPCArgFormat::Json},
    {"getblocks", 1, "", std::nullopt, 0, RPCArgFormat::Json},
    {"setmocktime", -1, "", std::nullopt, 0, RPCArgFormat::Json},
    {"walletpassphrasechange", 1, "", "newpassphrase", 1, RPCArgFormat::String},
};

TEST(RPCArgConversionTable, Lookups)
{
    for (const auto& c : LOOKUP_CASES) {
        // The condition asks whether a position is set, not whether it is nonzero, so 0 and -1 are
        // looked up by position too.
        const auto* row{c.position ? FindArgConversionByPosition(c.method, *c.position) : FindArgConversionByName(c.method, c.name)};
        const std::string what{std::string{c.method} + " " + (c.position ? std::to_string(*c.position) : std::string{c.name})};
        if (!c.found_name) {
            EXPECT_EQ(row, nullptr) << what;
            continue;
        }
        ASSERT_NE(row, nullptr) << what;
        EXPECT_EQ(row->method_name, c.method) << what;
        EXPECT_EQ(row->param_name, *c.found_name) << what;
        EXPECT_EQ(row->param_index, c.found_index) << what;
        EXPECT_EQ(row->format, c.found_format) << what;
    }
    // sendtoaddress converts amount and the flags, and keeps the texts.
    for (int32_t i = 0; i <= 10; ++i) {
        const auto* row{FindArgConversionByPosition("sendtoaddress", i)};
        ASSERT_NE(row, nullptr);
        const bool text{i == 0 || i == 2 || i == 3 || i == 7};
        EXPECT_EQ(row->format, text ? RPCArgFormat::String : RPCArgFormat::Json) << i;
    }
}

// Three rows that differ in format alone, so a different result for the same text comes from the
// format. PARSE_CASES keeps their addresses.
constexpr RPCArgConversion JSON_ROW{"m", 0, "p", RPCArgFormat::Json};
constexpr RPCArgConversion STRING_ROW{"m", 0, "p", RPCArgFormat::String};
constexpr RPCArgConversion FALLBACK_ROW{"m", 0, "p", RPCArgFormat::JsonOrString};

// nullopt for the expected JSON: the conversion throws.
struct ParseCase {
    // Null stands for an argument that has no row in the table; its text becomes a JSON string
    // unchanged.
    const RPCArgConversion* row;
    std::string_view text;
    std::optional<std::string_view> json;
};

// Json takes exactly one JSON value: outer spaces are dropped, but "1 2", "True" and empty text
// throw. Numbers keep their spelling, so -1.5e3 is not rewritten. JsonOrString tries JSON first
// and falls back to a string, which makes 1000 a number and a3f0 a string. String never parses, so
// true stays text.
const ParseCase PARSE_CASES[] = {
    {nullptr, "12", R"("12")"},
    {nullptr, "", R"("")"},
    {nullptr, "{\"a\":1}", R"("{\"a\":1}")"},
    {&STRING_ROW, "true", R"("true")"},
    {&STRING_ROW, "x=y", R"("x=y")"},
    {&JSON_ROW, "12", "12"},
    {&JSON_ROW, "-1.5e3", "-1.5e3"},
    {&JSON_ROW, "true", "true"},
    {&JSON_ROW, "null", "null"},
    {&JSON_ROW, " [1, \"a\"] ", R"([1,"a"])"},
    {&JSON_ROW, "{\"a\": {\"b\": false}}", R"({"a":{"b":false}})"},
    {&JSON_ROW, "\"quoted\"", R"("quoted")"},
    {&JSON_ROW, "", std::nullopt},
    {&JSON_ROW, "abc", std::nullopt},
    {&JSON_ROW, "1 2", std::nullopt},
    {&JSON_ROW, "[1,", std::nullopt},
    {&JSON_ROW, "True", std::nullopt},
    {&FALLBACK_ROW, "1000", "1000"},
    {&FALLBACK_ROW, "\"h\"", R"("h")"},
    {&FALLBACK_ROW, "a3f0", R"("a3f0")"},
    {&FALLBACK_ROW, "", R"("")"},
};

TEST(RPCArgConversion, ParseArgValue)
{
    for (const auto& c : PARSE_CASES) {
        const int format{c.row ? static_cast<int>(c.row->format) : -1};
        if (c.json) {
            EXPECT_EQ(ParseArgValue(c.row, c.text).write(), *c.json) << format << " " << c.text;
            continue;
        }
        try {
            ParseArgValue(c.row, c.text);
            ADD_FAILURE() << "no error for " << format << " " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "Error parsing JSON: " + std::string{c.text});
        }
    }
}

struct ConvertCase {
    std::string method;
    std::vector<std::string> args;
    // Compact JSON of the result, or the text of the error.
    std::string expected;
    // When set, the conversion must throw and expected holds the message instead of JSON.
    bool fails{false};
};

// Begins with a digit but is not JSON, so a JsonOrString argument keeps it as a string.
const std::string HASH{"0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"};
// The padding at the end puts equals signs into a word that is not a name=value pair.
const std::string PSBT{"cHNidP8BAHECAAAAAZ3WlC4AAAAAAA=="};

// Checks fails on both paths, so an unexpected success is reported as well as an unexpected error.
// Results are compared as text, which makes the order of the keys count.
void CheckConversions(const std::vector<ConvertCase>& cases, UniValue (*convert)(const std::string&, const std::vector<std::string>&))
{
    for (const auto& c : cases) {
        std::string words;
        for (const auto& w : c.args) words += " [" + w + "]";
        try {
            const UniValue out{convert(c.method, c.args)};
            EXPECT_FALSE(c.fails) << c.method << words;
            EXPECT_EQ(out.write(), c.expected) << c.method << words;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.fails) << c.method << words << ": " << e.what();
            EXPECT_EQ(std::string{e.what()}, c.expected) << c.method << words;
        }
    }
}

// Each word is converted by its index and is not split at an equals sign: "verbosity=2" is parsed
// whole by echojson and fails, while getblock keeps "blockhash=..." as text. The third word of
// dumptxoutset meets the Json row options, so "x" throws although rollback at the same position
// would accept it.
TEST(RPCArgConversion, Positional)
{
    CheckConversions({
                         {"getblock", {}, "[]"},
                         {"getblock", {HASH, "2"}, "[\"" + HASH + "\",2]"},
                         {"getblock", {HASH, "abc"}, "Error parsing JSON: abc", true},
                         {"getblock", {HASH, ""}, "Error parsing JSON: ", true},
                         {"getnewaddress", {"123"}, R"(["123"])"},
                         {"getblockstats", {"1000"}, "[1000]"},
                         {"getblockstats", {HASH}, "[\"" + HASH + "\"]"},
                         {"getblockstats", {"\"x\""}, R"(["x"])"},
                         {"echojson", {"1", "\"a\"", "[2]"}, R"([1,"a",[2]])"},
                         {"echojson", {"verbosity=2"}, "Error parsing JSON: verbosity=2", true},
                         {"getblock", {"blockhash=" + HASH}, "[\"blockhash=" + HASH + "\"]"},
                         {"nosuchmethod", {"1", "true"}, R"(["1","true"])"},
                         {"dumptxoutset", {"p", "latest", "x"}, "Error parsing JSON: x", true},
                         {"gettxoutsetinfo", {"none", "zz", "true"}, R"(["none","zz",true])"},
                     },
                     ConvertPositionalArgs);
}

// A word is normally split at its first equals sign; those left whole are collected in order under
// "args". The first word for sendtoaddress lands on a String position, so "label=x=y" stays whole,
// whereas getblock has no row at 0 and splits "blockhash=a". A repeated name keeps its first place
// but takes the last value. A name given as "args" is not merged with the collected list, so that
// key appears twice. Unknown names, the empty one included, keep their value as a string.
TEST(RPCArgConversion, Named)
{
    CheckConversions({
                         {"getblock", {}, "{}"},
                         {"getblock", {"blockhash=" + HASH, "verbosity=2"}, "{\"blockhash\":\"" + HASH + "\",\"verbosity\":2}"},
                         {"getblock", {HASH, "verbosity=2"}, "{\"verbosity\":2,\"args\":[\"" + HASH + "\"]}"},
                         {"walletprocesspsbt", {PSBT}, "{\"args\":[\"" + PSBT + "\"]}"},
                         {"getblock", {"foo=2"}, R"({"foo":"2"})"},
                         {"getblock", {"verbosity="}, "Error parsing JSON: ", true},
                         {"getblock", {"verbosity=x"}, "Error parsing JSON: x", true},
                         {"getblock", {"blockhash=a", "blockhash=b"}, R"({"blockhash":"b"})"},
                         {"getblock", {"blockhash=a", "verbosity=1", "blockhash=b"}, R"({"blockhash":"b","verbosity":1})"},
                         {"getblock", {"Verbosity=2"}, R"({"Verbosity":"2"})"},
                         {"echojson", {"args=[1]", "2"}, R"({"args":"[1]","args":[2]})"},
                         // A Json position whose whole word reads as JSON stays positional.
                         {"echojson", {"\"a=b\""}, R"({"args":["a=b"]})"},
                         {"echojson", {"arg1=[1]", "arg0=x"}, "Error parsing JSON: x", true},
                         {"getblockstats", {"x=y"}, R"({"x":"y"})"},
                         {"getblockstats", {"hash_or_height=12"}, R"({"hash_or_height":12})"},
                         {"dumptxoutset", {"rollback=abc"}, R"({"rollback":"abc"})"},
                         {"sendtoaddress", {"label=x=y"}, R"({"args":["label=x=y"]})"},
                         {"getblock", {"=5"}, R"({"":"5"})"},
                         {"getblock", {""}, R"({"args":[""]})"},
                         {"getblock", {HASH, ""}, "Error parsing JSON: ", true},
                         {"nosuchmethod", {"a=1", "b"}, R"({"a":"1","args":["b"]})"},
                     },
                     ConvertNamedArgs);
}

} // namespace
