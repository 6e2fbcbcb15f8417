#include <wallet/migrate.h>

#include <tinyformat.h>

namespace wallet {

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    error = Untranslated(tinyformat::format("Failed to open database path '%s'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option).", fs::PathToUtf8(path)));
    status = DatabaseStatus::LEGACY_NOT_SUPPORTED;
    return nullptr;
}

} // namespace wallet
