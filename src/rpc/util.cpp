/*
 * Turns a command definition into behaviour: the same RPCArg and RPCResult trees check incoming
 * parameters, print help, tell clients the argument names and, when the doc check is on, test what
 * a command returned. A request enters through RPCHelpMan::HandleRequest, which checks count and
 * types, lends the request to the accessors through m_req, runs the command and clears m_req
 * again. Help goes through Sections, which collects two-column rows first and aligns them once the
 * widest left side is known. The rest is helpers that command bodies call: parsers that turn a
 * JSON value into a typed one or throw a JSON-RPC error, builders for example lines, and small
 * converters for results and errors.
 */
#include <rpc/util.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <pow.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <source_location>

const std::string EPOCH_TIME_TEXT{"UNIX epoch time"};
const std::string HELP_EXAMPLE_ADDRESSES[2]{
    "vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62",
    "vtr1qaqldtzefn6entqh77q8qjnssj4nmkzj8vrayaw",
};

namespace {

// Off unless -rpcdoccheck is set. It switches on the comparison of results with their
// documentation in HandleRequest and the check of quoted one-line descriptions in
// RPCArg::ToString.
bool DocCheckEnabled() { return g_args.GetBoolArg("-rpcdoccheck", false); }

std::string TypeName(UniValue::VType type)
{
    // The name may come back as a null pointer, and building a std::string from null is undefined,
    // so an unknown type becomes empty text.
    const char* name{UniValueTypeName(type)};
    return name ? name : "";
}

// Aliases share one string: "a|b" gives "a" and "b". The first is the main name, the one
// GetFirstName returns for help.
std::vector<std::string> SplitNames(const std::string& names) { return util::Split(names, "|"); }

} // namespace

// ---- help rows ----

struct Section {
    Section(std::string left, std::string right) : m_left{std::move(left)}, m_right{std::move(right)} {}
    // Left mutable because RPCResult::ToSections removes a trailing comma from a row after adding
    // it. The const right side rules out assignment, so rows can be appended to a vector but not
    // sorted or erased from its middle.
    std::string m_left;
    const std::string m_right;
};

struct Sections {
    std::vector<Section> m_sections;
    // Widest left side seen so far, kept up to date by Add. Rows pushed straight into m_sections
    // would not be counted and could break the alignment in ToString.
    size_t m_max_left{0};

    void Add(Section s)
    {
        m_max_left = std::max(m_max_left, s.m_left.size());
        m_sections.push_back(std::move(s));
    }

    // Adds the rows for one argument and, for objects and arrays, its members, two columns deeper
    // at each level. outer_type says what encloses the argument: member names are printed only
    // inside an object, and NONE marks a top-level argument whose numbered row
    // RPCHelpMan::ToString has already written.
    void PushArg(const RPCArg& arg, size_t current_indent = 5, OuterType outer_type = OuterType::NONE)
    {
        const std::string indent(current_indent, ' ');
        const std::string indent_next(current_indent + 2, ' ');
        const bool push_name{outer_type == OuterType::OBJ};
        const bool is_top_level_arg{outer_type == OuterType::NONE};
        switch (arg.m_type) {
        case RPCArg::Type::STR_HEX:
        case RPCArg::Type::STR:
        case RPCArg::Type::NUM:
        case RPCArg::Type::AMOUNT:
        case RPCArg::Type::RANGE:
        case RPCArg::Type::BOOL:
        case RPCArg::Type::OBJ_NAMED_PARAMS: {
            // The numbered row already tells all there is about a top-level scalar. Options
            // objects also stop here, since their members go to the separate named arguments list.
            if (is_top_level_arg) return;
            const std::string description{arg.ToDescriptionString(push_name)};
            // type_words replaces the generated type: entry 0 is the sample value shown here,
            // entry 1 the type wording used by ToDescriptionString. A definition that sets it
            // therefore needs both entries.
            if (!arg.m_opts.type_words.empty() && push_name) {
                Add({indent + "\"" + arg.GetName() + "\": " + arg.m_opts.type_words.at(0) + ",", description});
            } else {
                Add({indent + (push_name ? arg.ToStringObj(false) : arg.ToString(false)) + ",", description});
            }
            return;
        }
        case RPCArg::Type::OBJ:
        case RPCArg::Type::OBJ_USER_KEYS: {
            // A top-level object or array gets a bare opening bracket, because its description
            // already stands on the numbered row above it.
            const std::string right{is_top_level_arg ? "" : arg.ToDescriptionString(push_name)};
            Add({indent + (push_name ? "\"" + arg.GetName() + "\": " : "") + "{", right});
            for (const auto& arg_inner : arg.m_inner) PushArg(arg_inner, current_indent + 2, OuterType::OBJ);
            // With user-chosen keys the listed members are only samples, so a "..." row says that
            // more may follow. A plain object has a fixed set of members and gets none.
            if (arg.m_type != RPCArg::Type::OBJ) Add({indent_next + "...", ""});
            Add({indent + "}" + (is_top_level_arg ? "" : ","), ""});
            return;
        }
        case RPCArg::Type::ARR: {
            const std::string right{is_top_level_arg ? "" : arg.ToDescriptionString(push_name)};
            Add({indent + (push_name ? "\"" + arg.GetName() + "\": " : "") + "[", right});
            for (const auto& arg_inner : arg.m_inner) PushArg(arg_inner, current_indent + 2, OuterType::ARR);
            Add({indent_next + "...", ""});
            Add({indent + "]" + (is_top_level_arg ? "" : ","), ""});
            return;
        }
        }
        NONFATAL_UNREACHABLE();
    }

    // Lays the rows out in two columns. The right one starts four blanks after the widest left
    // side: if that is 10 characters, descriptions begin after 14.
    std::string ToString() const
    {
        std::string ret;
        const size_t pad{m_max_left + 4};
        for (const auto& s : m_sections) {
            // The padding counts characters on a single line, so a line break on the left would
            // shift the right column. Only the right side may span lines.
            CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
            // Rows such as closing brackets are written without padding, which keeps trailing
            // blanks out of the help text.
            if (s.m_right.empty()) {
                ret += s.m_left;
                ret += "\n";
                continue;
            }
            std::string left{s.m_left};
            left.resize(pad, ' ');
            ret += left;
            // Continuation lines start under the right column and keep the
            // blanks the definition gives them; an empty line stays empty.
            bool first{true};
            for (const std::string_view line : util::Split<std::string_view>(s.m_right, "\n")) {
                if (!first) ret += line.empty() ? "\n" : "\n" + std::string(pad, ' ');
                ret += line;
                first = false;
            }
            ret += "\n";
        }
        return ret;
    }
};

// ---- kinds ----

std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    // Gives the one JSON type an argument kind accepts, or nothing when it accepts several: an
    // amount may be a number or a string, a range a number or an array. TypeMismatch lets those
    // through, and parsers such as AmountFromValue and ParseDescriptorRange judge them later.
    switch (type) {
    case Type::STR_HEX:
    case Type::STR: return UniValue::VType::String;
    case Type::NUM: return UniValue::VType::Number;
    case Type::AMOUNT: return std::nullopt;
    case Type::RANGE: return std::nullopt;
    case Type::BOOL: return UniValue::VType::Bool;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: return UniValue::VType::Object;
    case Type::ARR: return UniValue::VType::Array;
    }
    NONFATAL_UNREACHABLE();
}

std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    // The result-side counterpart. Kinds without a fixed type yield nothing and so match whatever
    // is returned. STR_AMOUNT maps to a number despite its name, so a command that returns an
    // amount as a string fails the doc check.
    switch (type) {
    case Type::ELISION:
    case Type::ANY: return std::nullopt;
    case Type::NONE: return UniValue::VType::Null;
    case Type::STR:
    case Type::STR_HEX: return UniValue::VType::String;
    case Type::NUM:
    case Type::STR_AMOUNT:
    case Type::NUM_TIME: return UniValue::VType::Number;
    case Type::BOOL: return UniValue::VType::Bool;
    case Type::OBJ:
    case Type::OBJ_DYN: return UniValue::VType::Object;
    case Type::ARR:
    case Type::ARR_FIXED: return UniValue::VType::Array;
    }
    NONFATAL_UNREACHABLE();
}

// ---- RPCArg ----

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_fallback{std::move(fallback)}, m_description{std::move(description)},
      m_opts{std::move(opts)}
{
    // This constructor takes no members, so it refuses the container kinds; the overload with an
    // inner list accepts only those. A definition using the wrong one fails as soon as it is
    // built.
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

bool RPCArg::IsOptional() const
{
    // Both a default value and a default hint make an argument optional. Only the Optional
    // alternative has to be looked at, as it can also say REQUIRED.
    if (const auto* opt{std::get_if<Optional>(&m_fallback)}) return *opt != Optional::REQUIRED;
    return true;
}

namespace {
// The reason a value does not fit the argument, or nothing when it fits.
std::optional<std::string> TypeMismatch(const RPCArg& arg, const UniValue& request)
{
    // With this option set, a value of a wrong type reaches the command body, which then has to
    // check it itself.
    if (arg.m_opts.no_type_check) return std::nullopt;
    // Null stands for "not given", so an optional argument can be skipped by position. A required
    // one falls through, and null is reported as a wrong type.
    if (arg.IsOptional() && request.is_null()) return std::nullopt;
    const auto exp_type{ExpectedType(arg.m_type)};
    if (!exp_type || *exp_type == request.get_type()) return std::nullopt;
    return tinyformat::format("JSON value of type %s is not of expected type %s", TypeName(request.get_type()),
                              TypeName(*exp_type));
}
} // namespace

// Returns JSON true on a match and the reason as a string otherwise. Test the result with
// is_true(), since a mismatch is an ordinary value here and not an exception.
UniValue RPCArg::MatchesType(const UniValue& request) const
{
    if (auto mismatch{TypeMismatch(*this, request)}) return std::move(*mismatch);
    return true;
}

// Without a '|' find returns npos, and substr then yields the whole string, so single names need
// no special case.
std::string RPCArg::GetFirstName() const { return m_names.substr(0, m_names.find('|')); }

std::string RPCArg::GetName() const
{
    // For arguments that must not have aliases: an alias list would otherwise end up as a literal
    // key such as "a|b" in help or in a lookup.
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

// Builds the bracketed summary followed by the description. A numeric argument with default 6 and
// description "Depth" gives "(numeric, optional, default=6) Depth".
std::string RPCArg::ToDescriptionString(bool is_named_arg) const
{
    std::string ret{"("};
    if (!m_opts.type_words.empty()) {
        ret += m_opts.type_words.at(1);
    } else {
        switch (m_type) {
        case Type::STR_HEX:
        case Type::STR: ret += "string"; break;
        case Type::NUM: ret += "numeric"; break;
        case Type::AMOUNT: ret += "numeric or string"; break;
        case Type::RANGE: ret += "numeric or array"; break;
        case Type::BOOL: ret += "boolean"; break;
        case Type::OBJ:
        case Type::OBJ_NAMED_PARAMS:
        case Type::OBJ_USER_KEYS: ret += "json object"; break;
        case Type::ARR: ret += "json array"; break;
        }
    }
    // A hint is free text and is inserted as written, while a real default is serialized as JSON,
    // so a string default appears with its quotes.
    if (const auto* hint{std::get_if<DefaultHint>(&m_fallback)}) {
        ret += ", optional, default=" + *hint;
    } else if (const auto* def{std::get_if<Default>(&m_fallback)}) {
        ret += ", optional, default=" + def->write();
    } else {
        // std::get is valid here because the two other alternatives of the fallback were handled
        // above; a new alternative would make it throw.
        switch (std::get<Optional>(m_fallback)) {
        case Optional::OMITTABLE:
            // An array element is never named optional: the array decides.
            if (is_named_arg) ret += ", optional";
            break;
        case Optional::REQUIRED: ret += ", required"; break;
        }
    }
    ret += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) ret += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// Writes the argument as an object member, name first. The compact form drops the blank after the
// colon: a numeric "n" is "n":n in the signature line and "n": n in the argument list.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string res{"\""};
    res += GetFirstName();
    res += oneline ? "\":" : "\": ";
    switch (m_type) {
    case Type::STR: return res + "\"str\"";
    case Type::STR_HEX: return res + "\"hex\"";
    case Type::NUM: return res + "n";
    case Type::RANGE: return res + "n or [n,n]";
    case Type::AMOUNT: return res + "amount";
    case Type::BOOL: return res + "bool";
    case Type::ARR:
        res += "[";
        // Array elements have no key of their own, so they are written by ToString. The trailing
        // "..." shows that the pattern may repeat.
        for (const auto& i : m_inner) res += i.ToString(oneline) + ",";
        return res + "...]";
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // Objects are never members of objects in a definition.
        NONFATAL_UNREACHABLE();
    }
    NONFATAL_UNREACHABLE();
}

// Writes the argument as a value without a key. Strings are quoted and other scalars bare; an
// array of strings named "txid" becomes ["txid",...] and an object with a numeric member "a"
// becomes {"a":n}.
std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // A quoted one-liner tells the reader to pass a string, so on a non-string argument it
        // contradicts the type. The doc check turns that into an internal error; otherwise the
        // text is used as given.
        if (m_opts.oneline_description[0] == '\"' && m_type != Type::STR_HEX && m_type != Type::STR && DocCheckEnabled()) {
            throw std::runtime_error{StrFormatInternalBug(
                tinyformat::format("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names,
                                   m_opts.oneline_description),
                std::source_location::current())};
        }
        return m_opts.oneline_description;
    }
    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR: return "\"" + GetFirstName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL: return GetFirstName();
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        std::string res;
        for (size_t i = 0; i < m_inner.size(); ++i) {
            if (i) res += ",";
            res += m_inner[i].ToStringObj(oneline);
        }
        // Only a plain object has a closed member list. The two other object kinds end in ",..."
        // to show that more keys may be given.
        if (m_type == Type::OBJ) return "{" + res + "}";
        return "{" + res + ",...}";
    }
    case Type::ARR: {
        std::string res;
        for (const auto& i : m_inner) res += i.ToString(oneline) + ",";
        return "[" + res + "...]";
    }
    }
    NONFATAL_UNREACHABLE();
}

// ---- RPCResult ----

RPCResult::RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner,
                     bool skip_type_check)
    : RPCResult{type, std::move(key), false, std::move(description), std::move(inner), skip_type_check}
{
}

RPCResult::RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner,
                     bool skip_type_check)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional},
      m_skip_type_check{skip_type_check}, m_description{std::move(description)}
{
    // Runs in the constructor body, once m_type and m_inner are set, so a malformed result tree
    // cannot be constructed.
    CheckInnerDoc();
}

RPCResult::RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
                     std::vector<RPCResult> inner)
    : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional},
      m_skip_type_check{false}, m_description{std::move(description)}, m_cond{std::move(cond)}
{
    // An empty condition is how ToDescriptionString recognises an unconditional result, so a
    // conditional one has to carry text.
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

RPCResult::RPCResult(std::string cond, Type type, std::string key, std::string description,
                     std::vector<RPCResult> inner)
    : RPCResult{std::move(cond), type, std::move(key), false, std::move(description), std::move(inner)}
{
}

void RPCResult::CheckInnerDoc() const
{
    // A plain object may have members or none; without any it is printed as {}. Arrays and dynamic
    // objects need at least one member, and the remaining kinds must have none. MatchesType and
    // ToSections rely on this when they read the first or last entry of m_inner.
    if (m_type == Type::OBJ) return;
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_FIXED || m_type == Type::OBJ_DYN};
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// Compares a returned value with its documentation, recursively. It gives JSON true on a match, a
// string for a wrong type, or an object that maps each failing index or key to its own mismatch,
// so nested errors keep their path.
UniValue RPCResult::MatchesType(const UniValue& result) const
{
    if (m_skip_type_check) return true;
    const auto exp_type{ExpectedType(m_type)};
    // Covers ANY and ELISION, which have no expected type and accept whatever came back.
    if (!exp_type) return true;
    if (*exp_type != result.get_type()) {
        return tinyformat::format("returned type is %s, but declared as %s in doc", TypeName(result.get_type()),
                                  TypeName(*exp_type));
    }
    if (result.is_array()) {
        UniValue errors{UniValue::VType::Object};
        for (size_t i = 0; i < result.size(); ++i) {
            // Extra elements reuse the last documented shape.
            UniValue match{m_inner.at(std::min(i, m_inner.size() - 1)).MatchesType(result[i])};
            if (!match.is_true()) errors.push_kv(tinyformat::format("%d", i), std::move(match));
        }
        if (errors.empty()) return true;
        return errors;
    }
    if (result.is_object()) {
        // An elision in first place means the members are described elsewhere, so the contents are
        // not checked at all. Later positions do not have this effect.
        if (!m_inner.empty() && m_inner.at(0).m_type == Type::ELISION) return true;
        UniValue errors{UniValue::VType::Object};
        if (m_type == Type::OBJ_DYN) {
            // A dynamic object documents one shape for arbitrary keys, so each value is checked
            // against the first member and the key names are ignored.
            const RPCResult& doc_inner{m_inner.at(0)};
            for (size_t i = 0; i < result.get_keys().size(); ++i) {
                UniValue match{doc_inner.MatchesType(result.get_values()[i])};
                if (!match.is_true()) errors.push_kv(result.get_keys()[i], std::move(match));
            }
            if (errors.empty()) return true;
            return errors;
        }
        std::map<std::string, UniValue> result_obj;
        result.get_obj_map(result_obj);
        // Objects are compared in both directions: first keys that were returned but not
        // documented, then documented keys that are missing or have the wrong shape. All findings
        // are collected, so one run shows every mismatch in the object.
        for (const auto& [key, _] : result_obj) {
            const bool documented{std::any_of(m_inner.begin(), m_inner.end(),
                                              [&key](const RPCResult& r) { return r.m_key == key; })};
            if (!documented) errors.push_kv(key, "key returned that was not in doc");
        }
        for (const auto& doc_entry : m_inner) {
            const auto result_it{result_obj.find(doc_entry.m_key)};
            if (result_it == result_obj.end()) {
                if (!doc_entry.m_optional) errors.push_kv(doc_entry.m_key, "key missing, despite not being optional in doc");
                continue;
            }
            UniValue match{doc_entry.MatchesType(result_it->second)};
            if (!match.is_true()) errors.push_kv(doc_entry.m_key, std::move(match));
        }
        if (errors.empty()) return true;
        return errors;
    }
    return true;
}

// Appends help rows for this result and its members to the shared Sections. Only the outermost
// value goes without a comma after it; everything nested gets one, and the last member's comma is
// taken back afterwards.
void RPCResult::ToSections(Sections& sections, OuterType outer_type, int current_indent) const
{
    const std::string indent(current_indent, ' ');
    const std::string indent_next(current_indent + 2, ' ');
    const std::string maybe_separator{outer_type != OuterType::NONE ? "," : ""};
    // The key is shown only for members of an object. A key given to an array element or to the
    // outermost result does not appear in the help.
    const std::string maybe_key{outer_type == OuterType::OBJ ? "\"" + m_key + "\" : " : ""};
    const auto Description = [&](const std::string& type) {
        return "(" + type + (m_optional ? ", optional" : "") + ")" + (m_description.empty() ? "" : " " + m_description);
    };
    // The row added last loses its comma when no "..." row follows it.
    const auto DropTrailingComma = [&] {
        // back() is valid because an opening bracket row was added before this is called. When the
        // last member is itself an object or array, its closing row is the one that loses the
        // comma. m_max_left is not lowered, so the column width does not change.
        std::string& left{sections.m_sections.back().m_left};
        if (!left.empty() && left.back() == ',') left.pop_back();
    };

    switch (m_type) {
    case Type::ELISION:
        sections.Add({indent + "..." + maybe_separator, m_description});
        return;
    case Type::ANY:
        // ToDescriptionString skips ANY at the top level, so this is reached only when ANY is
        // nested inside another result. Such a definition cannot be printed.
        NONFATAL_UNREACHABLE();
    case Type::NONE:
        sections.Add({indent + "null" + maybe_separator, Description("json null")});
        return;
    case Type::STR:
        sections.Add({indent + maybe_key + "\"str\"" + maybe_separator, Description("string")});
        return;
    case Type::STR_AMOUNT:
        sections.Add({indent + maybe_key + "n" + maybe_separator, Description("numeric")});
        return;
    case Type::STR_HEX:
        sections.Add({indent + maybe_key + "\"hex\"" + maybe_separator, Description("string")});
        return;
    case Type::NUM:
        sections.Add({indent + maybe_key + "n" + maybe_separator, Description("numeric")});
        return;
    case Type::NUM_TIME:
        sections.Add({indent + maybe_key + "xxx" + maybe_separator, Description("numeric")});
        return;
    case Type::BOOL:
        sections.Add({indent + maybe_key + "true|false" + maybe_separator, Description("boolean")});
        return;
    case Type::ARR_FIXED:
    case Type::ARR: {
        sections.Add({indent + maybe_key + "[", Description("json array")});
        for (const auto& i : m_inner) i.ToSections(sections, OuterType::ARR, current_indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        // A "..." row follows when the array can hold more of the same. Fixed arrays and lists
        // that already end in an elision get none, so their last member must give up its comma.
        if (m_type == Type::ARR && m_inner.back().m_type != Type::ELISION) {
            sections.Add({indent_next + "...", ""});
        } else {
            DropTrailingComma();
        }
        sections.Add({indent + "]" + maybe_separator, ""});
        return;
    }
    case Type::OBJ_DYN:
    case Type::OBJ: {
        if (m_inner.empty()) {
            sections.Add({indent + maybe_key + "{}", Description("empty JSON object")});
            return;
        }
        sections.Add({indent + maybe_key + "{", Description("json object")});
        for (const auto& i : m_inner) i.ToSections(sections, OuterType::OBJ, current_indent + 2);
        if (m_type == Type::OBJ_DYN && m_inner.back().m_type != Type::ELISION) {
            sections.Add({indent_next + "...", ""});
        } else {
            DropTrailingComma();
        }
        sections.Add({indent + "}" + maybe_separator, ""});
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

// Each possible result gets its own heading and its own Sections, so a wide row in one does not
// widen the columns of the next.
std::string RPCResults::ToDescriptionString() const
{
    std::string result;
    for (const auto& r : m_results) {
        // ANY leaves no trace in the help, not even a heading. Skipping it here also keeps
        // ToSections from reaching its unreachable branch.
        if (r.m_type == RPCResult::Type::ANY) continue;
        if (r.m_cond.empty()) {
            result += "\nResult:\n";
        } else {
            result += "\nResult (" + r.m_cond + "):\n";
        }
        Sections sections;
        r.ToSections(sections, OuterType::NONE);
        result += sections.ToString();
    }
    return result;
}

std::string RPCExamples::ToDescriptionString() const
{
    // No heading is printed when there are no examples.
    return m_examples.empty() ? m_examples : "\nExamples:\n" + m_examples;
}

std::vector<RPCArg> ConcatRPCArgs(std::vector<RPCArg> first, const std::vector<RPCArg>& second)
{
    // first is taken by value, so the caller's list stays as it was unless it is moved in. The
    // order is kept, which matters because position defines the argument number.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<RPCResult> ConcatRPCResults(std::vector<RPCResult> first, const std::vector<RPCResult>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// ---- RPCHelpMan ----

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                       RPCExamples examples)
    : RPCHelpMan{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples),
                 nullptr}
{
}

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                       RPCExamples examples, RPCMethodImpl fun)
    : m_name{std::move(name)}, m_impl{std::move(fun)}, m_description{std::move(description)},
      m_args{std::move(args)}, m_results{std::move(results)}, m_examples{std::move(examples)}
{
    // Must come after the members are initialised, since it reads m_args. A bad definition
    // therefore throws on construction, even when only help was asked for.
    CheckDefinition();
}

namespace {
// Bit flags, because one name may hold two roles: a name that is both an argument and an
// also_positional option ends up as POSITIONAL | NAMED = 3.
enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
} // namespace

// Checks that names are unambiguous and that defaults fit their argument kind. Each alias counts
// as a name of its own, so "a|b" clashes with a later "b".
void RPCHelpMan::CheckDefinition() const
{
    // A name may be positional once, or an options member once; both only
    // with also_positional. Definitions are built for every call and have
    // few names, so a flat list beats a map here.
    std::vector<std::pair<std::string_view, int>> param_names;
    // Finds the flags of a name, adding it with 0 if it is new. The returned reference points into
    // the vector and dies when the vector grows, so it has to be used up before the next lookup.
    // The stored views point into m_args, which does not change meanwhile.
    const auto flags_of = [&param_names](std::string_view name) -> int& {
        for (auto& [n, flags] : param_names) {
            if (n == name) return flags;
        }
        return param_names.emplace_back(name, 0).second;
    };
    // Visits the aliases without allocating. For "a|b" the bar is at 1: "a" is passed on, two
    // characters are dropped, and "b" is passed on as the last one.
    const auto for_each_name = [](std::string_view names, auto&& f) {
        while (true) {
            const size_t bar{names.find('|')};
            f(names.substr(0, bar));
            if (bar == std::string_view::npos) break;
            names.remove_prefix(bar + 1);
        }
    };
    // A guess at the size and not a limit: aliases and option members can exceed it, and the
    // vector then grows.
    param_names.reserve(m_args.size() * 2);
    for (const auto& arg : m_args) {
        for_each_name(arg.m_names, [&](std::string_view name) {
            auto& param_type{flags_of(name)};
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        });
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& inner : arg.m_inner) {
                for_each_name(inner.m_names, [&](std::string_view inner_name) {
                    auto& param_type{flags_of(inner_name)};
                    // An option may repeat the name of a positional argument only if it is marked
                    // also_positional. The positional checks above allow the reverse order too, so
                    // it does not matter which of the two is defined first.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                });
            }
        }
        // A default is handed out by the accessors as if the caller had sent it, without passing
        // the type check in HandleRequest. Its JSON type is therefore matched with the argument
        // kind here. A null default is accepted for every kind, and a hint is plain text that
        // needs no check.
        if (const auto* def{std::get_if<RPCArg::Default>(&arg.m_fallback)}) {
            const RPCArg::Type type{arg.m_type};
            switch (def->get_type()) {
            case UniValue::VType::Object: CHECK_NONFATAL(type == RPCArg::Type::OBJ); break;
            case UniValue::VType::Array: CHECK_NONFATAL(type == RPCArg::Type::ARR); break;
            case UniValue::VType::String:
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case UniValue::VType::Number:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case UniValue::VType::Bool: CHECK_NONFATAL(type == RPCArg::Type::BOOL); break;
            case UniValue::VType::Null: break;
            }
        }
    }
}

// Entry point for a call. The order matters: the argument map and help need no valid parameters,
// the count is checked before the types, and the command runs only once both are right.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return GetArgMap();
    // A wrong number of parameters is answered with the full help text, thrown as the same
    // exception as an explicit help request.
    if (request.mode == JSONRPCRequest::HELP || !IsValidArgCount(request.params.size())) {
        throw HelpResult{ToString()};
    }
    UniValue arg_mismatch{UniValue::VType::Object};
    for (size_t i = 0; i < m_args.size(); ++i) {
        const auto& arg{m_args[i]};
        // Indexing past the end of a UniValue array yields null, so trailing arguments that were
        // left out count as not given. Mismatches are collected first and reported together, with
        // positions counted from 1.
        if (auto mismatch{TypeMismatch(arg, request.params[i])}) {
            arg_mismatch.push_kv(tinyformat::format("Position %s (%s)", i + 1, arg.m_names), std::move(*mismatch));
        }
    }
    if (!arg_mismatch.empty()) {
        throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("Wrong type passed:\n%s", arg_mismatch.write(4)));
    }
    // One definition object serves one request at a time. A nested or concurrent call on the same
    // object fails here and does not swap the request under the running command.
    CHECK_NONFATAL(m_req == nullptr);
    m_req = &request;
    // Clears m_req on every way out, including an exception from the command. Otherwise the
    // pointer would outlive the caller's request and the next call would fail the check above.
    struct ResetReq {
        const JSONRPCRequest*& req;
        ~ResetReq() { req = nullptr; }
    } reset{m_req};
    UniValue ret{m_impl(*this, request)};
    if (DocCheckEnabled()) {
        UniValue mismatch{UniValue::VType::Array};
        bool matched{false};
        // Results are alternatives: the first that matches is enough. The mismatches gathered so
        // far are shown only if none fits.
        for (const auto& res : m_results.m_results) {
            UniValue match{res.MatchesType(ret)};
            if (match.is_true()) {
                matched = true;
                break;
            }
            mismatch.push_back(std::move(match));
        }
        if (!matched) {
            // A single mismatch is printed on its own, while several are printed as an array with
            // one entry per documented result.
            std::string explain{mismatch.empty()       ? "no possible results defined"
                                : mismatch.size() == 1 ? mismatch[0].write(4)
                                                       : mismatch.write(4)};
            // Thrown after the command has finished, so whatever it changed stays changed although
            // the caller sees an error.
            throw std::runtime_error{StrFormatInternalBug(
                tinyformat::format("RPC call \"%s\" returned incorrect type:\n%s", m_name, explain),
                std::source_location::current())};
        }
    }
    return ret;
}

// The minimum is the position of the last required argument, because parameters are positional and
// earlier optional ones still take a slot. With required, optional, required, optional the
// accepted counts are 3 and 4.
bool RPCHelpMan::IsValidArgCount(size_t num_args) const
{
    size_t num_required_args{0};
    for (size_t n = m_args.size(); n > 0; --n) {
        if (!m_args.at(n - 1).IsOptional()) {
            num_required_args = n;
            break;
        }
    }
    return num_required_args <= num_args && num_args <= m_args.size();
}

// Lists names in argument order, with the members of an options object placed just before the
// object itself. Aliases stay joined by '|', so the caller has to split them.
std::vector<std::pair<std::string, bool>> RPCHelpMan::GetArgNames() const
{
    std::vector<std::pair<std::string, bool>> ret;
    ret.reserve(m_args.size());
    for (const auto& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& inner : arg.m_inner) ret.emplace_back(inner.m_names, /*named_only=*/true);
        }
        ret.emplace_back(arg.m_names, /*named_only=*/false);
    }
    return ret;
}

// Maps a name to its position for access by name. GetName refuses alias lists, so the arguments up
// to and including the match must have a single name. An unknown key fails the check and does not
// return an end position.
size_t RPCHelpMan::GetParamIndex(std::string_view key) const
{
    auto it{std::find_if(m_args.begin(), m_args.end(), [&key](const auto& arg) { return arg.GetName() == key; })};
    CHECK_NONFATAL(it != m_args.end());
    return std::distance(m_args.begin(), it);
}

// Builds rows of method name, position from 0, argument name and whether the argument is a string.
// Each alias gets its own row.
UniValue RPCHelpMan::GetArgMap() const
{
    UniValue arr{UniValue::VType::Array};
    const auto push_back_arg_info = [&arr, this](size_t i, const std::string& arg_name, RPCArg::Type type) {
        UniValue map{UniValue::VType::Array};
        map.push_back(m_name);
        map.push_back(i);
        map.push_back(arg_name);
        map.push_back(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX);
        arr.push_back(std::move(map));
    };
    for (size_t i = 0; i < m_args.size(); ++i) {
        const auto& arg{m_args.at(i)};
        for (const std::string& arg_name : SplitNames(arg.m_names)) {
            push_back_arg_info(i, arg_name, arg.m_type);
            if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
                for (const auto& inner : arg.m_inner) {
                    for (const std::string& inner_name : SplitNames(inner.m_names)) {
                        // An option carries the position of the object that contains it, since it
                        // has no slot of its own.
                        push_back_arg_info(i, inner_name, inner.m_type);
                    }
                }
            }
        }
    }
    return arr;
}

// Assembles the help in order: signature, description, arguments, named arguments, results,
// examples. Parts without content leave out their heading.
std::string RPCHelpMan::ToString() const
{
    std::string ret;
    // Signature line.
    ret += m_name;
    bool was_optional{false};
    for (const auto& arg : m_args) {
        // A hidden argument ends the list; it is not merely skipped. Arguments after it vanish
        // from the signature too, and the loop over the sections below stops at the same place, so
        // hidden ones belong at the end.
        if (arg.m_opts.hidden) break;
        const bool optional{arg.IsOptional()};
        ret += " ";
        // Consecutive optional arguments share one pair of brackets. A required string "a"
        // followed by optional numbers b and c gives: name "a" ( b c ). A required argument after
        // an optional one closes the bracket first: name ( b ) c.
        if (optional) {
            if (!was_optional) ret += "( ";
            was_optional = true;
        } else {
            if (was_optional) ret += ") ";
            was_optional = false;
        }
        ret += arg.ToString(/*oneline=*/true);
    }
    if (was_optional) ret += " )";

    // The blank line before the description is added below, so a leading line break in the text
    // would print a second one.
    CHECK_NONFATAL(!m_description.starts_with('\n'));
    // The description as written; a final line break is not doubled.
    ret += "\n\n" + m_description + (m_description.ends_with('\n') ? "" : "\n");

    Sections sections;
    // Options get a list of their own, aligned separately, so long option names do not push the
    // main argument column to the right.
    Sections named_only_sections;
    for (size_t i = 0; i < m_args.size(); ++i) {
        const auto& arg{m_args.at(i)};
        if (arg.m_opts.hidden) break;
        sections.Add({tinyformat::format("%d. %s", i + 1, arg.GetFirstName()), arg.ToDescriptionString(/*is_named_arg=*/true)});
        sections.PushArg(arg);
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const auto& arg_inner : arg.m_inner) {
                named_only_sections.Add({arg_inner.GetFirstName(), arg_inner.ToDescriptionString(/*is_named_arg=*/true)});
                named_only_sections.PushArg(arg_inner);
            }
        }
    }
    if (!sections.m_sections.empty()) ret += "\nArguments:\n";
    ret += sections.ToString();
    if (!named_only_sections.m_sections.empty()) ret += "\nNamed Arguments:\n";
    ret += named_only_sections.ToString();

    ret += m_results.ToDescriptionString();
    ret += m_examples.ToDescriptionString();
    return ret;
}

// ---- accessors ----

const UniValue* DetailMaybeArg(const std::function<void(const RPCArg&)>* check, const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i)
{
    // Shared lookup behind ArgValue and MaybeArg. The result points either into the request or
    // into the argument definition, so it must not be kept longer than those live.
    CHECK_NONFATAL(i < params.size());
    // req is set only while HandleRequest runs the command, so using an accessor outside a command
    // body fails this check.
    const UniValue& arg{CHECK_NONFATAL(req)->params[i]};
    const RPCArg& param{params.at(i)};
    // Runs before looking at the value, so a definition that does not suit the accessor is
    // reported even when the caller supplied the argument.
    if (check) (*check)(param);
    if (!arg.is_null()) return &arg;
    // An explicit null and a missing argument both fall back to the default. A default hint is
    // only help text, so it leads to the null return below.
    if (const auto* def{std::get_if<RPCArg::Default>(&param.m_fallback)}) return def;
    return nullptr;
}

namespace {
// The accessors that return a plain value need something to return in every case: either the
// caller must supply the argument or the definition must hold a default. Other optional arguments
// have to be read with MaybeArg.
void CheckRequiredOrDefault(const RPCArg& param)
{
    const bool required{std::holds_alternative<RPCArg::Optional>(param.m_fallback) &&
                        RPCArg::Optional::REQUIRED == std::get<RPCArg::Optional>(param.m_fallback)};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

const UniValue& RequiredArg(const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i)
{
    const std::function<void(const RPCArg&)> check{CheckRequiredOrDefault};
    const UniValue* maybe_arg{DetailMaybeArg(&check, params, req, i)};
    // Null here would mean a required argument without a value, which the type check in
    // HandleRequest normally rejects before the command starts.
    CHECK_NONFATAL(maybe_arg);
    return *maybe_arg;
}
} // namespace

// Each supported type needs a specialization like those below. They share the lookup and differ
// only in the conversion, which throws if the JSON value has another type or does not fit the
// integer.
template <>
const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const
{
    return RequiredArg(m_args, m_req, i);
}
template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const
{
    return RequiredArg(m_args, m_req, i).get_bool();
}
template <>
int RPCHelpMan::ArgValue<int>(size_t i) const
{
    return RequiredArg(m_args, m_req, i).get_int<int>();
}
template <>
unsigned int RPCHelpMan::ArgValue<unsigned int>(size_t i) const
{
    return RequiredArg(m_args, m_req, i).get_int<unsigned int>();
}
template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const
{
    return RequiredArg(m_args, m_req, i).get_int<uint64_t>();
}
// The view refers to text held by the request or by the default. Copy it if it has to outlive the
// call.
template <>
std::string_view RPCHelpMan::ArgValue<std::string_view>(size_t i) const
{
    return RequiredArg(m_args, m_req, i).get_str();
}
// Returns null when the argument was not given and has no default, so the caller must test the
// pointer before using it.
template <>
const UniValue* RPCHelpMan::MaybeArg<const UniValue*>(size_t i) const
{
    return DetailMaybeArg(nullptr, m_args, m_req, i);
}
// The optional forms are empty only when there is neither a value nor a default; with a default
// defined they return that. No check function is passed, so they accept arguments of any
// optionality.
template <>
std::optional<double> RPCHelpMan::MaybeArg<double>(size_t i) const
{
    const UniValue* v{DetailMaybeArg(nullptr, m_args, m_req, i)};
    if (!v) return std::nullopt;
    return v->get_real();
}
template <>
std::optional<bool> RPCHelpMan::MaybeArg<bool>(size_t i) const
{
    const UniValue* v{DetailMaybeArg(nullptr, m_args, m_req, i)};
    if (!v) return std::nullopt;
    return v->get_bool();
}
template <>
std::optional<int64_t> RPCHelpMan::MaybeArg<int64_t>(size_t i) const
{
    const UniValue* v{DetailMaybeArg(nullptr, m_args, m_req, i)};
    if (!v) return std::nullopt;
    return v->get_int<int64_t>();
}
template <>
std::optional<std::string_view> RPCHelpMan::MaybeArg<std::string_view>(size_t i) const
{
    const UniValue* v{DetailMaybeArg(nullptr, m_args, m_req, i)};
    if (!v) return std::nullopt;
    return std::string_view{v->get_str()};
}

// ---- examples ----

namespace {
std::string JsonRpcUrl()
{
    // The port is that of the main chain whatever chain the node runs, so help text is the same
    // everywhere.
    return tinyformat::format("http://127.0.0.1:%d/", CreateBaseChainParams(ChainType::MAIN)->GetRpcPort());
}

// Quotes a value only when it contains a blank or a quote character, which keeps simple examples
// readable.
std::string ShellQuoteIfNeeded(std::string s)
{
    if (s.find_first_of(" \"'") == std::string::npos) return s;
    std::string quoted{"'"};
    for (char c : s) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote is added and the string is opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}
} // namespace

// args is inserted as it stands, so any shell quoting is up to the definition that passes it.
std::string HelpExampleCli(const std::string& methodname, const std::string& args)
{
    return "> veltrix-cli " + methodname + " " + args + "\n";
}

std::string HelpExampleCliNamed(const std::string& methodname, const RPCArgList& args)
{
    std::string result{"> veltrix-cli -named " + methodname};
    for (const auto& [name, value] : args) {
        // Strings are written without JSON quotes, and other values as JSON. An array of strings
        // contains double quotes and is therefore wrapped in single quotes for the shell.
        result += " " + name + "=" + ShellQuoteIfNeeded(value.is_str() ? value.get_str() : value.write());
    }
    return result + "\n";
}

// args lands between the brackets of the params array, so it has to be a comma-separated list of
// JSON values. The whole body sits in single quotes for the shell.
std::string HelpExampleRpc(const std::string& methodname, const std::string& args)
{
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"" +
           methodname + "\", \"params\": [" + args + "]}' -H 'content-type: application/json' " + JsonRpcUrl() + "\n";
}

std::string HelpExampleRpcNamed(const std::string& methodname, const RPCArgList& args)
{
    UniValue params{UniValue::VType::Object};
    // Named arguments are sent as a JSON object in place of the positional array, and the
    // serializer takes care of quoting and escaping.
    for (const auto& [name, value] : args) params.push_kv(name, value);
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"" +
           methodname + "\", \"params\": " + params.write() + "}' -H 'content-type: application/json' " +
           JsonRpcUrl() + "\n";
}

// ---- object checks ----

void CheckObjectFieldTypes(const UniValue& o, const std::map<std::string, ExpectedFieldType>& types, bool allow_null,
                           bool strict)
{
    // A missing field and one set to null look alike here, since find_value yields null for both.
    // Without allow_null either one is an error, even for a field that accepts any type.
    for (const auto& [name, expected] : types) {
        const UniValue& v{o.find_value(name)};
        if (!allow_null && v.is_null()) throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("Missing %s", name));
        if (!expected.any_type && v.get_type() != expected.type && !(allow_null && v.is_null())) {
            throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("JSON value of type %s for field %s is not of expected type %s",
                                                                TypeName(v.get_type()), name, TypeName(expected.type)));
        }
    }
    // Strict mode also rejects keys outside the table, so a misspelt optional field is reported
    // and not silently ignored.
    if (strict && o.is_object()) {
        for (const std::string& k : o.get_keys()) {
            if (types.count(k) == 0) throw JSONRPCError(RPC_ERR_TYPE, tinyformat::format("Unexpected key %s", k));
        }
    }
}

// Accepts older boolean flags as levels, true being 1 and false 0, where allow_bool permits it.
// Integers are returned without a range check, so callers must cope with negative or large levels.
int ParseVerbosity(const UniValue& arg, int default_verbosity, bool allow_bool)
{
    if (arg.is_null()) return default_verbosity;
    if (arg.is_bool()) {
        if (!allow_bool) throw JSONRPCError(RPC_ERR_TYPE, "Verbosity was boolean but only integer allowed");
        return arg.get_bool() ? 1 : 0;
    }
    return arg.get_int<int>();
}

// ---- argument parsers ----

CAmount AmountFromValue(const UniValue& value, int decimals)
{
    if (!value.is_num() && !value.is_str()) throw JSONRPCError(RPC_ERR_TYPE, "Amount is not a number or string");
    // A number keeps the text it arrived with: no double in between.
    CAmount amount;
    // Two separate checks: parsing refuses malformed text or too many decimals, and MoneyRange
    // then refuses well-formed amounts outside the permitted range.
    if (!ParseFixedPoint(value.get_val_str(), decimals, &amount)) throw JSONRPCError(RPC_ERR_TYPE, "Invalid amount");
    if (!MoneyRange(amount)) throw JSONRPCError(RPC_ERR_TYPE, "Amount out of range");
    return amount;
}

CFeeRate ParseFeeRate(const UniValue& json)
{
    // Uses the same parser as amounts, with its default number of decimals, so the value is in
    // smallest units per kvB and can be compared with COIN directly.
    const CAmount val{AmountFromValue(json)};
    if (val >= COIN) throw JSONRPCError(RPC_ERR_PARAMETER, "Fee rates larger than or equal to 1VTR/kvB are not accepted");
    return CFeeRate{val};
}

uint256 ParseHashValue(const UniValue& v, std::string_view name)
{
    const std::string& str_hex{v.get_str()};
    // Length is tested before content, so a truncated hash is reported as such. 64 hex digits are
    // the 32 bytes of a uint256.
    if (str_hex.size() != 64) {
        throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("%s must be of length %d (not %d, for '%s')",
                                                                 std::string{name}, 64, str_hex.size(), str_hex));
    }
    const auto result{uint256::FromHex(str_hex)};
    if (!result) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           tinyformat::format("%s must be hexadecimal string (not '%s')", std::string{name}, str_hex));
    }
    return *result;
}

uint256 ParseHashField(const UniValue& o, std::string_view key)
{
    // A missing field, or a value that is not an object, is passed on as null, and ParseHashValue
    // then throws from get_str.
    return ParseHashValue(o.is_object() ? o.find_value(key) : NullUniValue, key);
}

std::vector<unsigned char> ParseHexValue(const UniValue& v, std::string_view name)
{
    // get_str would throw its own type error for a non-string. Substituting empty text sends such
    // values through the hex test instead.
    const std::string str_hex{v.is_str() ? v.get_str() : std::string{}};
    if (!IsHex(str_hex)) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           tinyformat::format("%s must be hexadecimal string (not '%s')", std::string{name}, str_hex));
    }
    return ParseHex(str_hex);
}

std::vector<unsigned char> ParseHexField(const UniValue& o, std::string_view key)
{
    return ParseHexValue(o.is_object() ? o.find_value(key) : NullUniValue, key);
}

unsigned int ParseConfirmTarget(const UniValue& value, unsigned int max_target)
{
    const int target{value.get_int<int>()};
    // The value is read as signed so that zero and negative numbers can be refused. The unsigned
    // copy serves the comparison with max_target, which avoids mixing signed and unsigned
    // operands.
    const unsigned int unsigned_target{static_cast<unsigned int>(target)};
    if (target < 1 || unsigned_target > max_target) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           tinyformat::format("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return unsigned_target;
}

std::optional<int> ParseSighashString(const UniValue& sighash)
{
    // An empty result means the caller gave no sighash, which leaves the choice of a default to
    // the command. An unknown string is an error.
    if (sighash.is_null()) return std::nullopt;
    const auto result{SighashFromStr(sighash.get_str())};
    if (!result) throw JSONRPCError(RPC_ERR_PARAMETER, util::ErrorString(result).original);
    return result.value();
}

CPubKey HexToPubKey(const std::string& hex_in)
{
    if (!IsHex(hex_in)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Pubkey \"" + hex_in + "\" must be a hex string");
    // Counted in hex digits: 66 is a 33-byte compressed key, 130 a 65-byte uncompressed one.
    if (hex_in.size() != 66 && hex_in.size() != 130) {
        throw JSONRPCError(RPC_ERR_NOT_FOUND, "Pubkey \"" + hex_in + "\" must have a length of either 33 or 65 bytes");
    }
    CPubKey vch_pubkey{ParseHex(hex_in)};
    // Correct length and hex do not make a key; this also checks that the bytes describe a point
    // on the curve.
    if (!vch_pubkey.IsFullyValid()) {
        throw JSONRPCError(RPC_ERR_NOT_FOUND, "Pubkey \"" + hex_in + "\" must be cryptographically valid.");
    }
    return vch_pubkey;
}

std::pair<int64_t, int64_t> ParseDescriptorRange(const UniValue& value)
{
    int64_t low;
    int64_t high;
    // A single number n means the range from 0 to n. Both ends are inclusive, as the loop in
    // ExpandScanObject shows.
    if (value.is_num()) {
        low = 0;
        high = value.get_int<int64_t>();
    } else if (value.is_array() && value.size() == 2 && value[0].is_num() && value[1].is_num()) {
        low = value[0].get_int<int64_t>();
        high = value[1].get_int<int64_t>();
        if (low > high) throw JSONRPCError(RPC_ERR_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        if (low < 0) throw JSONRPCError(RPC_ERR_PARAMETER, "Range should be greater or equal than 0");
    } else {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    // Keeps the end below 2^31, so that ExpandScanObject can cast the index to int without loss. A
    // negative single number is caught here too, since the order checks above apply only to the
    // array form.
    if (high < 0 || high >= (int64_t{1} << 31)) throw JSONRPCError(RPC_ERR_PARAMETER, "End of range is too high");
    // Allows at most 1000000 positions with both ends counted: [0,999999] passes and [0,1000000]
    // does not. The sum cannot overflow, because both ends are already known to be small.
    if (high >= low + 1000000) throw JSONRPCError(RPC_ERR_PARAMETER, "Range is too large");
    return {low, high};
}

CTxDestination AddAndGetMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& keystore, CScript& script_out)
{
    // Must precede the cast in the next test, where a negative number would turn into a huge size.
    if (required < 1) throw JSONRPCError(RPC_ERR_PARAMETER, "a multisignature address must require at least one key to redeem");
    if (pubkeys.size() < size_t(required)) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           tinyformat::format("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                                              pubkeys.size(), required));
    }
    if (pubkeys.size() > size_t(MAX_PUBKEYS_PER_MULTISIG)) {
        throw JSONRPCError(RPC_ERR_PARAMETER,
                           tinyformat::format("Number of keys involved in the multisignature address creation > %d\nReduce the number",
                                              MAX_PUBKEYS_PER_MULTISIG));
    }
    script_out = GetScriptForMultisig(required, pubkeys);
    // Witness programs require compressed keys.
    for (const CPubKey& pk : pubkeys) {
        if (!pk.IsCompressed()) {
            // One uncompressed key is enough to change the type for the whole address, whatever
            // the caller asked for. Callers that need to report this must compare the result with
            // their request.
            type = OutputType::LEGACY;
            break;
        }
    }
    // Spending a script hash output pushes the whole script as one stack element, so a longer
    // script could never be redeemed. The test follows the loop above because that may just have
    // switched the type to LEGACY.
    if (type == OutputType::LEGACY && script_out.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("redeemScript exceeds size limit: %d > %d",
                                                                 script_out.size(), MAX_SCRIPT_ELEMENT_SIZE));
    }
    return AddAndGetDestinationForScript(keystore, script_out, type);
}

// Turns a descriptor, given as a string or as an object with "desc" and an optional "range", into
// output scripts. provider supplies keys and also collects what the expansion finds, so the
// caller's object is changed.
std::vector<CScript> ExpandScanObject(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_priv)
{
    std::string desc_str;
    // Used when no range is given. With both ends included this yields 1001 positions for a ranged
    // descriptor.
    std::pair<int64_t, int64_t> range{0, 1000};
    if (scanobject.is_str()) {
        desc_str = scanobject.get_str();
    } else if (scanobject.is_object()) {
        const UniValue& desc_uni{scanobject.find_value("desc")};
        if (desc_uni.is_null()) throw JSONRPCError(RPC_ERR_PARAMETER, "Descriptor needs to be provided in scan object");
        desc_str = desc_uni.get_str();
        const UniValue& range_uni{scanobject.find_value("range")};
        if (!range_uni.is_null()) range = ParseDescriptorRange(range_uni);
    } else {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const auto descs{ParseDescriptor(desc_str, provider, error)};
    if (descs.empty()) throw JSONRPCError(RPC_ERR_NOT_FOUND, error);
    // A descriptor without a wildcard gives the same scripts at every position, so it is expanded
    // once, even if the caller passed a range. Looking at the first descriptor decides for the
    // whole set.
    if (!descs.at(0)->IsRange()) range = {0, 0};
    std::vector<CScript> ret;
    // One string may parse into several descriptors. Results are grouped by position: with two of
    // them the order is 0 of the first, 0 of the second, 1 of the first, and so on.
    for (int64_t i = range.first; i <= range.second; ++i) {
        for (const auto& desc : descs) {
            std::vector<CScript> scripts;
            if (!desc->Expand(int(i), provider, scripts, provider)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND,
                                   tinyformat::format("Cannot derive script without private keys: '%s'", desc_str));
            }
            // Adds the private keys for this position to provider, for callers that go on to sign.
            if (expand_priv) desc->ExpandPrivate(int(i), provider, provider);
            std::move(scripts.begin(), scripts.end(), std::back_inserter(ret));
        }
    }
    return ret;
}

// ---- result helpers ----

uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    // DeriveTarget yields nothing for bits that do not encode a valid target under pow_limit. A
    // block index entry is expected to have passed that test, so failure here is an internal error
    // and not bad input.
    const arith_uint256 target{*CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit))};
    return ArithToUint256(target);
}

namespace {
// One overload per destination kind, as std::visit needs a match for each alternative: a new kind
// will not compile until it is described here. Kinds without an address give an empty object.
class DescribeAddressVisitor
{
public:
    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VType::Object}; }
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VType::Object}; }
    UniValue operator()(const PKHash&) const { return Flags(false, false); }
    UniValue operator()(const ScriptHash&) const { return Flags(true, false); }
    UniValue operator()(const WitnessV0ScriptHash& id) const { return Witness(true, 0, HexStr(id)); }
    UniValue operator()(const WitnessV0KeyHash& id) const { return Witness(false, 0, HexStr(id)); }
    UniValue operator()(const WitnessV1Taproot& tap) const { return Witness(true, 1, HexStr(tap)); }
    UniValue operator()(const PayToAnchor&) const { return Flags(true, true); }
    // Leaves out isscript, because for an unknown witness version it cannot be told whether the
    // program commits to a script or to a key.
    UniValue operator()(const WitnessUnknown& id) const
    {
        UniValue obj{UniValue::VType::Object};
        obj.push_kv("iswitness", true);
        obj.push_kv("witness_version", id.GetWitnessVersion());
        obj.push_kv("witness_program", HexStr(id.GetWitnessProgram()));
        return obj;
    }

private:
    static UniValue Flags(bool isscript, bool iswitness)
    {
        UniValue obj{UniValue::VType::Object};
        obj.push_kv("isscript", isscript);
        obj.push_kv("iswitness", iswitness);
        return obj;
    }
    static UniValue Witness(bool isscript, int version, std::string program)
    {
        // Starts from the common flags, so isscript and iswitness come first in the output for
        // known witness kinds as well.
        UniValue obj{Flags(isscript, true)};
        obj.push_kv("witness_version", version);
        obj.push_kv("witness_program", std::move(program));
        return obj;
    }
};
} // namespace

UniValue DescribeAddress(const CTxDestination& dest) { return std::visit(DescribeAddressVisitor(), dest); }

void PushWarnings(const UniValue& warnings, UniValue& obj)
{
    // With nothing to report the key is left out altogether, so results that use this should
    // document "warnings" as optional.
    if (warnings.empty()) return;
    obj.push_kv("warnings", warnings);
}

void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj)
{
    // Needed for more than tidiness: BilingualStringsToUniValue refuses an empty list.
    if (warnings.empty()) return;
    obj.push_kv("warnings", BilingualStringsToUniValue(warnings));
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue result{UniValue::VType::Array};
    // Uses the untranslated text, so that replies do not depend on the language of the node.
    for (const auto& s : bilingual_strings) result.push_back(s.original);
    return result;
}

RPCErrorCode RPCErrorFromPSBTError(common::PSBTError err)
{
    switch (err) {
    case common::PSBTError::Unsupported: return RPC_ERR_PARAMETER;
    case common::PSBTError::SighashMismatch: return RPC_ERR_DECODE;
    // Errors without a code of their own share the general transaction failure code, and a newly
    // added error lands here unnoticed.
    default: return RPC_ERR_TX_FAILED;
    }
}

RPCErrorCode RPCErrorFromTransactionError(common::TransactionError terr)
{
    switch (terr) {
    case common::TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET: return RPC_ERR_TX_IN_CHAIN;
    case common::TransactionError::REJECTED_BY_MEMPOOL: return RPC_ERR_TX_REJECTED;
    default: return RPC_ERR_TX_FAILED;
    }
}

UniValue JSONRPCPSBTError(common::PSBTError err)
{
    return JSONRPCError(RPCErrorFromPSBTError(err), common::PSBTErrorString(err).original);
}

UniValue JSONRPCTransactionError(common::TransactionError terr, const std::string& err_string)
{
    // A more specific text replaces the standard message, while the error code still follows from
    // terr.
    if (err_string.empty()) {
        return JSONRPCError(RPCErrorFromTransactionError(terr), common::TransactionErrorString(terr).original);
    }
    return JSONRPCError(RPCErrorFromTransactionError(terr), err_string);
}

std::string GetAllOutputTypes()
{
    std::string ret;
    // Walks the enum by number, so it relies on NONSTANDARD being first, WITNESS_UNKNOWN last and
    // no gaps between them. A type added outside these bounds would be missing from the help.
    for (int i = int(TxoutType::NONSTANDARD); i <= int(TxoutType::WITNESS_UNKNOWN); ++i) {
        if (!ret.empty()) ret += ", ";
        ret += TxoutTypeToString(static_cast<TxoutType>(i));
    }
    return ret;
}

std::vector<RPCResult> ScriptPubKeyDoc()
{
    // Shared field list for output scripts, meant as the inner list of an object result. "address"
    // is marked optional because not each script has one; without that flag the doc check would
    // report the key as missing.
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true, "The Veltrix address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + GetAllOutputTypes() + ")"},
    };
}
