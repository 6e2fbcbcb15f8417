#include <rpc/request.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <rpc/protocol.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

bool g_cookie_written{false};

namespace {
const std::string COOKIEAUTH_USER{"__cookie__"};
const fs::path COOKIEAUTH_FILE{".cookie"};
} // namespace

UniValue JSONRPCError(int code, const std::string& message)
{
    UniValue error{UniValue::VType::Object};
    error.reserve(2);
    error.push_kv_end("code", code);
    error.push_kv_end("message", message);
    return error;
}

UniValue JSONRPCReplyObj(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCDialect dialect)
{
    UniValue reply{UniValue::VType::Object};
    reply.reserve(4);
    if (dialect == JSONRPCDialect::V2_0) reply.push_kv_end("jsonrpc", "2.0");
    if (error.is_null()) {
        reply.push_kv_end("result", std::move(result));
        if (dialect == JSONRPCDialect::LEGACY) reply.push_kv_end("error", UniValue{});
    } else {
        if (dialect == JSONRPCDialect::LEGACY) reply.push_kv_end("result", UniValue{});
        reply.push_kv_end("error", std::move(error));
    }
    if (id.has_value()) reply.push_kv_end("id", std::move(*id));
    return reply;
}

UniValue JSONRPCRequestObj(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VType::Object};
    request.push_kv_end("method", method);
    request.push_kv_end("params", params);
    request.push_kv_end("id", id);
    request.push_kv_end("jsonrpc", "2.0");
    return request;
}

std::vector<UniValue> JSONRPCProcessBatchReply(const UniValue& in)
{
    if (!in.is_array()) throw std::runtime_error{"Batch must be an array"};
    const size_t num{in.size()};
    std::vector<UniValue> batch(num);
    for (const UniValue& rec : in.get_values()) {
        if (!rec.is_object()) throw std::runtime_error{"Batch member must be an object"};
        const int id{rec["id"].get_int<int>()};
        if (id < 0 || size_t(id) >= num) throw std::runtime_error{"Batch member id is larger than batch size"};
        batch[size_t(id)] = rec;
    }
    return batch;
}

void JSONRPCRequest::parse(const UniValue& val_request)
{
    if (!val_request.is_object()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Invalid Request object");
    const UniValue& request{val_request.get_obj()};

    // The id first, so that every later error reply carries it.
    if (size_t idx; request.find_key("id", idx)) {
        id = request.get_values()[idx];
    } else {
        id = std::nullopt;
    }

    json_version = JSONRPCDialect::LEGACY;
    const UniValue& jsonrpc_version{request.find_value("jsonrpc")};
    if (!jsonrpc_version.is_null()) {
        if (!jsonrpc_version.is_str()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "jsonrpc field must be a string");
        // Older clients send "1.0": still the legacy dialect.
        if (jsonrpc_version.get_str() == "1.0") {
            json_version = JSONRPCDialect::LEGACY;
        } else if (jsonrpc_version.get_str() == "2.0") {
            json_version = JSONRPCDialect::V2_0;
        } else {
            throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& val_method{request.find_value("method")};
    if (val_method.is_null()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Missing method");
    if (!val_method.is_str()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Method must be a string");
    method = val_method.get_str();
    // Both the method and the user name come from outside.
    if (g_log_ips) {
        LogDebug(VeltrixLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s", SanitizeString(method),
                 SanitizeString(auth_user), peer_address);
    } else {
        LogDebug(VeltrixLog::RPC, "ThreadRPCServer method=%s user=%s", SanitizeString(method),
                 SanitizeString(auth_user));
    }

    const UniValue& val_params{request.find_value("params")};
    if (val_params.is_array() || val_params.is_object()) {
        params = val_params;
    } else if (val_params.is_null()) {
        params = UniValue{UniValue::VType::Array};
    } else {
        throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Params must be an array or object");
    }
}

fs::path AuthCookiePath(bool temp)
{
    fs::path arg{g_args.GetPathArg("-rpccookiefile", COOKIEAUTH_FILE)};
    if (arg.empty()) return {};
    if (temp) arg += ".tmp";
    return AbsolutePathForConfigValue(g_args, arg);
}

namespace {
// unlink, never rmdir: a directory standing at the path stays.
void RemoveCookieFile(const fs::path& path)
{
    ::unlink(fs::PathToUtf8(path).c_str());
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done{0};
    while (done < text.size()) {
        const ssize_t n{::write(fd, text.data() + done, text.size() - done)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
} // namespace

GenerateAuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& cookie_perms, std::string& user,
                                            std::string& password)
{
    std::array<unsigned char, 32> rand_pwd;
    GetRandBytes(rand_pwd);
    const std::string rand_pwd_hex{HexStr(rand_pwd)};

    const fs::path filepath_tmp{AuthCookiePath(/*temp=*/true)};
    if (filepath_tmp.empty()) return GenerateAuthCookieResult::SKIPPED;
    const fs::path filepath{AuthCookiePath()};

    // The mode goes to the open call itself: the file never exists with
    // wider bits, whatever the umask. A left-over temporary file keeps its
    // old mode through O_TRUNC, hence the fchmod.
    const int fd{::open(fs::PathToUtf8(filepath_tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR)};
    if (fd < 0) {
        LogWarning("Unable to open cookie authentication file %s for writing", fs::PathToUtf8(filepath_tmp));
        return GenerateAuthCookieResult::FAILED;
    }
    const std::string text{COOKIEAUTH_USER + ":" + rand_pwd_hex};
    const bool written{::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, text)};
    const bool closed{::close(fd) == 0};
    if (!written || !closed) {
        LogWarning("Unable to write cookie authentication file %s", fs::PathToUtf8(filepath_tmp));
        RemoveCookieFile(filepath_tmp);
        return GenerateAuthCookieResult::FAILED;
    }

    if (!RenameOver(filepath_tmp, filepath)) {
        LogWarning("Unable to rename cookie authentication file %s to %s", fs::PathToUtf8(filepath_tmp),
                   fs::PathToUtf8(filepath));
        RemoveCookieFile(filepath_tmp);
        RemoveCookieFile(filepath);
        return GenerateAuthCookieResult::FAILED;
    }
    if (cookie_perms) {
        std::error_code code;
        fs::permissions(filepath, *cookie_perms, fs::perm_options::replace, code);
        if (code) {
            LogWarning("Unable to set permissions on cookie authentication file %s", fs::PathToUtf8(filepath));
            RemoveCookieFile(filepath);
            return GenerateAuthCookieResult::FAILED;
        }
    }

    g_cookie_written = true;
    LogInfo("Generated RPC authentication cookie %s", fs::PathToUtf8(filepath));
    std::error_code code;
    const fs::file_status status{fs::status(filepath, code)};
    LogInfo("Permissions used for cookie: %s", PermsToString(status.permissions()));

    user = COOKIEAUTH_USER;
    password = rand_pwd_hex;
    return GenerateAuthCookieResult::CREATED;
}

bool ReadAuthCookie(std::string* cookie_out)
{
    const fs::path filepath{AuthCookiePath()};
    if (filepath.empty()) return true;
    std::ifstream file{filepath, std::ios::binary};
    if (!file.is_open()) return false;
    std::string cookie;
    std::getline(file, cookie);
    if (cookie_out) *cookie_out = std::move(cookie);
    return true;
}

void DeleteAuthCookie()
{
    if (!g_cookie_written) return;
    try {
        const fs::path path{AuthCookiePath()};
        std::error_code code;
        fs::remove(path, code);
        if (code) LogWarning("Unable to remove random auth cookie file %s: %s", fs::PathToUtf8(path), code.message());
    } catch (const std::exception& e) {
        LogWarning("Unable to remove random auth cookie file: %s", e.what());
    }
}
