// The wallet dump file: a text copy of every key-value record of a wallet
// database, one "key hex,value hex" line per record between a header (magic
// and version, database format) and a trailing double SHA-256 checksum over
// every line before it. Records are copied as opaque bytes, in the order the
// database cursor returns them.
//
// WriteWalletDump creates the -dumpfile file exclusively (never through a
// link, mode 0600) and removes it again on any failure, so a dump it reports
// as written is complete. CreateWalletFromDump writes every record into a new
// SQLite database in one transaction and loads the wallet they make; on any
// failure, a wallet that does not load included, it removes the new database
// files and the wallet directory it made. WalletTool::g_interrupt is such a
// failure at any point: it is read before each record, before the commit,
// by the load and after it, and it ends a read that waits for input. Its
// messages name lines and record types but never show a record's value (a
// key record's is a private key), and quote at most a short, escaped prefix
// of the file's text; no line may be longer than twice the largest record a
// wallet holds.
//
// Single-threaded; both need the selected chain parameters.
#ifndef VELTRIX_WALLET_DUMP_H
#define VELTRIX_WALLET_DUMP_H

#include <util/fs.h>
#include <util/translation.h>
#include <wallet/wallettool.h>

#include <cstdint>
#include <string>
#include <vector>

class ArgsManager;

namespace wallet {

class WalletDatabase;

extern const std::string WalletDumpMagic;
inline constexpr uint32_t WalletDumpVersion{1};

bool WriteWalletDump(const ArgsManager& args, WalletDatabase& db, bilingual_str& error);
// An empty name is reported on standard error, not in error. The new
// wallet is loaded before success is reported; warnings are the load's.
bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings);

// The dump reader's wallets are released like the tool's.
inline constexpr auto& ReleaseDumpWallet{WalletTool::ReleaseToolWallet};

} // namespace wallet

#endif // VELTRIX_WALLET_DUMP_H
