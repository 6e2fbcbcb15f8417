#include <common/run_command.h>

#include <tinyformat.h>
#include <util/string.h>
#include <util/subprocess.h>

#include <stdexcept>

namespace {
std::string JoinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

std::string FirstLine(const std::vector<char>& buf, size_t length)
{
    const std::string text(buf.data(), length);
    return text.substr(0, text.find('\n'));
}
} // namespace

UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in)
{
    UniValue result_json;
    if (args.empty()) return result_json;

    subprocess::Popen c(args);
    if (!str_std_in.empty()) c.send(str_std_in);
    auto [out_res, err_res] = c.communicate();
    const int n_err = c.wait();

    const std::string result = FirstLine(out_res.buf, out_res.length);
    const std::string error = FirstLine(err_res.buf, err_res.length);
    if (n_err != 0) {
        throw std::runtime_error(
            tinyformat::format("RunCommandParseJSON error: process(%s) returned %d: %s\n", JoinArgs(args), n_err, error));
    }
    if (!result_json.read(result)) throw std::runtime_error("Unable to parse JSON: " + result);
    return result_json;
}
