/*
 * Runs one tool command, from checking its options to printing its result. ExecuteCommand settles
 * the name and path, then branches. For create and info, OpenToolWallet makes the database and
 * hands it to a wallet, which either loads its records or is filled by WalletCreate. The dump
 * command works on the bare database and builds no wallet, while createfromdump leaves opening and
 * creation to CreateWalletFromDump. The steps report failure by a null pointer or false once the
 * reason is printed, and ExecuteCommand passes that on as its own false.
 */
#include <wallet/wallettool.h>

#include <common/args.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/dump.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace wallet {
namespace WalletTool {

namespace {

void PrintErr(const std::string& text) { std::fputs(text.c_str(), stderr); }
void PrintOut(const std::string& text) { std::fputs(text.c_str(), stdout); }

} // namespace

// Runs when the last shared_ptr to the wallet goes, so a failed load in OpenToolWallet also ends
// here. Closing must precede the delete because it works on the live object.
void ReleaseToolWallet(CWallet* wallet)
{
    wallet->WalletLogPrintf("Releasing wallet\n");
    wallet->Close();
    delete wallet;
}

void WalletCreate(CWallet& wallet, uint64_t wallet_creation_flags)
{
    LOCK(wallet.m_wallet_mutex);
    // The flags go in first: the check below reads them back.
    wallet.InitWalletFlags(wallet_creation_flags);
    // This call sits outside OpenToolWallet's try block, so the exception leaves OpenToolWallet
    // too. ExecuteCommand passes WALLET_FLAG_DESCRIPTORS for every create.
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) throw std::logic_error("a new wallet must be a descriptor wallet");
    // The key managers have to exist before the top-up, which fills their pools.
    wallet.SetupDescriptorScriptPubKeyMans();
    PrintOut("Topping up keypool...\n");
    wallet.TopUpKeyPool();
}

std::shared_ptr<CWallet> OpenToolWallet(const std::string& name, const fs::path& path, DatabaseOptions& options)
{
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(path, options, status, error)};
    if (!database) {
        PrintErr(error.original + "\n");
        return nullptr;
    }
    // The wallet owns the database from here on, so each later return of null releases both
    // through the deleter. make_shared cannot take a deleter, hence the plain new.
    std::shared_ptr<CWallet> wallet(new CWallet(nullptr, name, std::move(database)), ReleaseToolWallet);
    // Set before loading and before WalletCreate, so that a raised flag can stop either one.
    wallet->m_interrupt = &g_interrupt;
    // A database made just now holds no records, so there is nothing to load
    // (and a wallet without its flags record would read as corrupted).
    if (!options.must_create) {
        DBErrors result;
        std::vector<bilingual_str> warnings;
        try {
            result = wallet->PopulateWalletFromDB(error, warnings);
        } catch (const std::runtime_error&) {
            PrintErr(tinyformat::format("Error loading %s. Is wallet being used by another process?\n", name));
            return nullptr;
        }
        // Printed whatever the result is, since a wallet that opens can still come with messages.
        if (!error.original.empty()) PrintErr(error.original);
        for (const bilingual_str& warning : warnings) PrintErr(warning.original);
        // The severity order is no threshold here: RECOVERABLE_ERROR (4) opens, while the lower
        // REWRITE_REQUIRED (2) gives null.
        if (!WalletOpens(result)) return nullptr;
    }
    if (options.must_create) WalletCreate(*wallet, options.creation_flags);
    return wallet;
}

void WalletShowInfo(const CWallet& wallet)
{
    // Held until the text is complete, so that all the figures describe one state of the wallet.
    LOCK(wallet.m_wallet_mutex);
    std::string text{"Wallet info\n===========\n"};
    text += tinyformat::format("Name: %s\n", wallet.GetName());
    text += tinyformat::format("Format: %s\n", wallet.GetDatabase().Format());
    text += tinyformat::format("Descriptors: %s\n", wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) ? "yes" : "no");
    text += tinyformat::format("Encrypted: %s\n", wallet.HasMasterKeys() ? "yes" : "no");
    text += tinyformat::format("HD (hd seed available): %s\n", wallet.IsHDEnabled() ? "yes" : "no");
    text += tinyformat::format("Keypool Size: %u\n", wallet.GetKeyPoolSize());
    text += tinyformat::format("Transactions: %zu\n", wallet.mapWallet.size());
    text += tinyformat::format("Address Book: %zu\n", wallet.m_address_book.size());
    PrintOut(text);
}

bool ExecuteCommand(const ArgsManager& args, const std::string& command)
{
    if (args.IsArgSet("-dumpfile") && command != "dump" && command != "createfromdump") {
        PrintErr("The -dumpfile option can only be used with the \"dump\" and \"createfromdump\" commands.\n");
        return false;
    }
    // The info and dump commands may leave -wallet out; they then run with an empty name.
    if ((command == "create" || command == "createfromdump") && !args.IsArgSet("-wallet")) {
        PrintErr("Wallet name must be provided when creating a new wallet.\n");
        return false;
    }
    const std::string name{args.GetArg("-wallet", "")};
    const fs::path wallet_dir{ResolveWalletDir(args)};
    // Only a data directory that vanished since the start-up check gives none.
    if (!wallet_dir.is_absolute()) {
        PrintErr("Error: The wallet directory could not be determined\n");
        return false;
    }
    // An empty name joins to the wallet directory itself, so info and dump then look for a wallet
    // lying directly in it.
    const fs::path path{AbsPathJoin(wallet_dir, fs::PathFromUtf8(name))};

    if (command == "create" || command == "info") {
        DatabaseOptions options;
        ApplyDatabaseArgs(args, options);
        if (command == "create") {
            // An option given as "-wallet=" counts as set and passes the earlier test, so the
            // empty value is caught here.
            if (name.empty()) {
                PrintErr("Wallet name cannot be empty\n");
                return false;
            }
            // Besides steering MakeDatabase, this makes OpenToolWallet skip the load and call
            // WalletCreate.
            options.must_create = true;
            options.creation_flags = WALLET_FLAG_DESCRIPTORS;
            options.required_format = WalletDatabaseFormat::SQLITE;
        } else {
            options.must_exist = true;
        }
        const std::shared_ptr<CWallet> wallet{OpenToolWallet(name, path, options)};
        if (!wallet) return false;
        WalletShowInfo(*wallet);
        wallet->Close();
        return true;
    }
    if (command == "dump") {
        DatabaseOptions options;
        ApplyDatabaseArgs(args, options);
        // A mistyped name must fail rather than leave a new, empty database behind.
        options.must_exist = true;
        // A legacy wallet is read through the read-only reader.
        if (IsBDBFile(BDBDataFilePath(path))) options.required_format = WalletDatabaseFormat::BDB_RO;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(path, options, status, error)};
        if (!database) {
            PrintErr(error.original + "\n");
            return false;
        }
        const bool ok{WriteWalletDump(args, *database, error)};
        if (!ok && !error.original.empty()) {
            PrintErr(error.original + "\n");
            return false;
        }
        PrintOut("The dumpfile may contain private keys. To ensure the safety of your Veltrix, do not share the dumpfile.\n");
        return ok;
    }
    if (command == "createfromdump") {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const bool ok{CreateWalletFromDump(args, name, path, error, warnings)};
        if (!ok && !error.original.empty()) PrintErr(error.original + "\n");
        // Warnings are shown after success as well as after failure.
        for (const bilingual_str& warning : warnings) PrintErr(warning.original + "\n");
        return ok;
    }
    PrintErr(tinyformat::format("Invalid command: %s\n", command));
    return false;
}

} // namespace WalletTool
} // namespace wallet
