// Arbitrary bytes as the "wallet.dat" of a wallet directory: both format
// tests, then the database made from it with must_exist and verification,
// and a walk over its records when it opens. Every answer is a status of
// the table, never a crash.
#include <chainparams.h>
#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "temp_dir.h"

namespace {
fs::path* g_wallet_dir{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    g_wallet_dir = new fs::path{FuzzTempDir("veltrix_fuzz_wallet") / "w"};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_wallet_dir) LLVMFuzzerInitialize(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(*g_wallet_dir, ec);
    fs::create_directories(*g_wallet_dir);
    const fs::path file{*g_wallet_dir / "wallet.dat"};
    {
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    (void)wallet::IsBDBFile(file);
    (void)wallet::IsSQLiteFile(file);

    wallet::DatabaseOptions options;
    options.must_exist = true;
    options.verify_integrity = true;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::OK};
    bilingual_str error;
    auto db{wallet::MakeDatabase(*g_wallet_dir, options, status, error)};
    const int code{static_cast<int>(status)};
    if (code < 0 || code > 12) std::abort();
    if ((db != nullptr) != (status == wallet::DatabaseStatus::OK)) std::abort();
    if (db) {
        auto batch{db->MakeBatch()};
        if (auto cursor{batch->GetNewCursor()}) {
            DataStream key, value;
            for (int i{0}; i < 1000 && cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE; ++i) {}
        }
    }
    return 0;
}
