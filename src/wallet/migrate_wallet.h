// Migration of a legacy wallet file into a descriptor wallet on SQLite, with
// up to two companion wallets ("_watchonly" for the scripts it watched
// without their keys, "_solvables" for those it could solve but did not
// watch). A backup of the legacy file is made first; when a later step fails,
// everything the migration created is removed and the backup is restored
// under the wallet's name.
#ifndef VELTRIX_WALLET_MIGRATE_WALLET_H
#define VELTRIX_WALLET_MIGRATE_WALLET_H

#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {

class CWallet;
struct WalletContext;

struct MigrationResult {
    // The first wallet that loaded afterwards: the migrated wallet, or a
    // companion when the migrated wallet ended up empty and was deleted.
    std::string wallet_name;
    std::shared_ptr<CWallet> wallet;
    // Null when none was made or when it became wallet.
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    fs::path backup_path;
    // One per owned script that could not be converted, naming it.
    std::vector<bilingual_str> warnings;
};

util::Result<MigrationResult> MigrateWalletByName(const std::string& wallet_name, const SecureString& passphrase,
                                                  WalletContext& context);
// local_wallet was loaded for migration only, in a context of its own.
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase, WalletContext& context);
// Conversion and companion wallets; the caller holds the wallet's lock.
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res);

// How the clean-up of a failed migration removes a file or an empty
// directory; tests replace it to make a removal fail.
using MigrationRemoveFn = std::function<bool(const fs::path& path, std::error_code& ec)>;
void SetMigrationRemoveFn(MigrationRemoveFn fn);

} // namespace wallet

#endif // VELTRIX_WALLET_MIGRATE_WALLET_H
