// Test-only helpers of the record and batch tests: hex of raw records, a
// fresh SQLite wallet in a temporary directory whose records are read back
// with the bare sqlite3 API, and the fixed values the record tables use.
#ifndef VELTRIX_TEST_WALLET_WALLETREC_FIXTURE_H
#define VELTRIX_TEST_WALLET_WALLETREC_FIXTURE_H

#include <chainparams.h>
#include <lib/hex.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <wallet/sqlite.h>

#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace wallettest {

using Records = std::map<std::string, std::string>;

// Raw bytes from hex written out in a test.
inline std::string Raw(const std::string& hex)
{
    const auto bytes{testlib::FromHex(hex)};
    return std::string(bytes.begin(), bytes.end());
}

inline std::map<std::string, std::string> HexRecords(const std::map<std::string, std::string>& raw)
{
    std::map<std::string, std::string> hex;
    for (const auto& [k, v] : raw) hex.emplace(testlib::ToHex(k), testlib::ToHex(v));
    return hex;
}

inline std::map<std::string, std::string> RawRecords(const std::map<std::string, std::string>& hex)
{
    std::map<std::string, std::string> raw;
    for (const auto& [k, v] : hex) raw.emplace(Raw(k), Raw(v));
    return raw;
}

// A wallet directory with an SQLite wallet opened on the main chain.
class SQLiteWalletTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::MAIN);
        m_db = OpenWallet(m_dir.path());
    }

    // Closes the wallet and answers every record of its file as hex.
    std::map<std::string, std::string> CloseAndReadHex()
    {
        m_db.reset();
        return HexRecords(BareRecords(m_dir.path() / "wallet.dat"));
    }

    testlib::TempDir m_dir;
    std::unique_ptr<wallet::SQLiteDatabase> m_db;
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_WALLETREC_FIXTURE_H
