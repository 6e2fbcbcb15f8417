// Script text: the script language either parses or throws its one error
// type; a parsed script, and any bytes taken as a script, format to text
// that parses back to the same bytes; assembly and sighash names never fail.
#include <core_io.h>
#include <script/script.h>
#include <util/check.h>

#include <stdexcept>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const bool as_text = in.Bool();
    const auto bytes = in.RemainingBytes();

    CScript script;
    if (as_text) {
        const std::string text(bytes.begin(), bytes.end());
        (void)SighashFromStr(text);
        try {
            script = ParseScriptString(text);
        } catch (const std::runtime_error&) {
            return 0;
        }
    } else {
        script = CScript(bytes.begin(), bytes.end());
    }
    Assert(ParseScriptString(FormatScript(script)) == script);
    (void)ScriptToAsmStr(script, false);
    (void)ScriptToAsmStr(script, true);
    if (!bytes.empty()) (void)SighashToStr(bytes[0]);
    return 0;
}
