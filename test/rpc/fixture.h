// Helpers of the RPC tests: the process option manager set from a command
// line, and reading golden files under test/data/rpc.
#ifndef VELTRIX_TEST_RPC_FIXTURE_H
#define VELTRIX_TEST_RPC_FIXTURE_H

#include <common/args.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace rpctest {

// Replaces g_args' command line; the options RPC reads are registered once.
inline void SetArgs(const std::vector<std::string>& args)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        for (const char* name : {"-datadir", "-rpccookiefile", "-deprecatedrpc", "-rpcdoccheck"}) {
            g_args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::RPC_SERVER);
        }
    });
    std::vector<const char*> argv{"rpc_tests"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::string error;
    ASSERT_TRUE(g_args.ParseParameters(int(argv.size()), argv.data(), error)) << error;
    g_args.ClearCachedPaths();
}

inline std::string ReadDataFile(const std::string& relative)
{
    std::ifstream f(std::string(VELTRIX_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(f.good()) << relative;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

} // namespace rpctest

#endif // VELTRIX_TEST_RPC_FIXTURE_H
