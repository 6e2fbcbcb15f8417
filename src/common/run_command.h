// Runs a program from an argument list (no shell) with an optional text on
// its standard input, and parses the first line of its standard output as
// one JSON value. Blocks until the child has exited; no time limit.
#ifndef VELTRIX_COMMON_RUN_COMMAND_H
#define VELTRIX_COMMON_RUN_COMMAND_H

#include <json/univalue.h>

#include <string>
#include <vector>

// Null for an empty list. Throws std::runtime_error for a non-zero exit code
// ("RunCommandParseJSON error: process(...) returned N: <stderr line>\n") or
// output that is not JSON ("Unable to parse JSON: <line>"), and the runner's
// exceptions when the program cannot be started.
UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in = "");

#endif // VELTRIX_COMMON_RUN_COMMAND_H
