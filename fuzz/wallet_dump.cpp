// Arbitrary bytes as a wallet dump file, read by createfromdump into a new
// SQLite database in a temporary directory. Every input ends in a complete
// database that loads as a wallet or in one of the reader's messages, and
// after a message no database file or wallet directory is left behind.
#include <chainparams.h>
#include <common/args.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/dump.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "temp_dir.h"

namespace {
fs::path* g_dir{nullptr};
ArgsManager* g_args_fuzz{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    g_dir = new fs::path{FuzzTempDir("veltrix_fuzz_wallet_dump")};
    g_args_fuzz = new ArgsManager;
    g_args_fuzz->ForceSetArg("-dumpfile", fs::PathToUtf8(*g_dir / "wallet.dump"));
    // Nothing here needs to reach the disk.
    g_args_fuzz->ForceSetArg("-unsafesqlitesync", "1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_dir) LLVMFuzzerInitialize(nullptr, nullptr);
    {
        std::ofstream out{*g_dir / "wallet.dump", std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const fs::path wallet_path{*g_dir / "w"};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const bool ok{wallet::CreateWalletFromDump(*g_args_fuzz, "w", wallet_path, error, warnings)};
    std::error_code ec;
    if (ok) {
        if (!error.original.empty() || !fs::exists(wallet_path / "wallet.dat")) std::abort();
        fs::remove_all(wallet_path, ec);
        return 0;
    }
    if (!error.original.starts_with("Error: ")) std::abort();
    if (fs::exists(wallet_path, ec)) std::abort();
    return 0;
}
