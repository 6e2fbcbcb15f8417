// The maker of the read-only database of legacy Berkeley DB wallet files,
// which migration opens. This build has no reader for that format yet: the
// maker opens nothing and reports the file as a legacy wallet.
#ifndef VELTRIX_WALLET_MIGRATE_H
#define VELTRIX_WALLET_MIGRATE_H

#include <wallet/db.h>

#include <memory>

namespace wallet {

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // VELTRIX_WALLET_MIGRATE_H
