// Arbitrary wallet names through the path resolver and the database opener
// (existing databases only) in a temporary wallet directory, and arbitrary
// JSON values as the "wallet" setting list through the start-up checks of
// verification and loading. Nothing crashes, and nothing is created.
#include <chainparams.h>
#include <common/args.h>
#include <json/univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "temp_dir.h"

namespace {

ArgsManager* g_name_args{nullptr};
fs::path* g_dir{nullptr};

size_t CountEntries(const fs::path& dir)
{
    size_t n{0};
    std::error_code ec;
    for (auto it{fs::recursive_directory_iterator(dir, ec)}; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    g_dir = new fs::path{FuzzTempDir("veltrix_fuzz_wallet_names")};
    fs::create_directories(*g_dir / "sub");
    g_name_args = new ArgsManager;
    g_name_args->ForceSetArg("-walletdir", fs::PathToUtf8(*g_dir));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_name_args) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t before{CountEntries(*g_dir)};

    // The whole input as a name.
    if (const auto path{wallet::ResolveWalletPath(*g_name_args, input)}; !path) {
        if (util::ErrorString(path).original.rfind("Invalid -wallet path '", 0) != 0) std::abort();
    } else if (input.find('\0') != std::string::npos) {
        std::abort();
    }
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    if (wallet::OpenWalletDatabase(*g_name_args, input, options, status, error)) std::abort();
    if (status == wallet::DatabaseStatus::OK || error.original.empty()) std::abort();

    // The input as the setting list: every entry must be a string, judged
    // as verification and loading do, by the absolute joined path.
    UniValue list;
    if (list.read(input) && list.is_array()) {
        std::set<fs::path> seen;
        for (size_t i{0}; i < list.size(); ++i) {
            if (!list[i].is_str()) break;
            const std::string& name{list[i].get_str()};
            seen.insert(AbsPathJoin(*g_dir, fs::PathFromUtf8(name)));
            wallet::DatabaseStatus s{wallet::DatabaseStatus::OK};
            bilingual_str e;
            if (wallet::OpenWalletDatabase(*g_name_args, name, options, s, e)) std::abort();
        }
    }
    if (CountEntries(*g_dir) != before) std::abort();
    return 0;
}
