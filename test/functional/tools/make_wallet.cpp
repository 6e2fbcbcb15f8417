// Test-only: makes or opens a regtest wallet before a node starts, for the
// functional tests while no wallet command exists. Built with the tests and
// never installed.
//
//   make_wallet DATADIR NAME [--blank] [--txs N]   create the wallet
//   make_wallet DATADIR NAME --open                open it (fails while a node holds it)
//
// Prints the error and exits 1 on failure.
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[])
{
    umask(077);
    if (argc < 3) {
        std::fputs("usage: make_wallet DATADIR NAME [--blank] [--txs N] [--open]\n", stderr);
        return 2;
    }
    bool open{false};
    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
    long txs{0};
    for (int i{3}; i < argc; ++i) {
        const std::string arg{argv[i]};
        if (arg == "--open") open = true;
        if (arg == "--blank") flags |= wallet::WALLET_FLAG_BLANK;
        if (arg == "--txs" && i + 1 < argc) txs = std::strtol(argv[++i], nullptr, 10);
    }
    SelectParams(ChainType::REGTEST);
    SigningContextHolder signing;
    std::error_code ec;
    fs::create_directories(fs::PathFromUtf8(argv[1]), ec);
    ArgsManager args;
    args.ForceSetArg("-datadir", argv[1]);
    args.SelectConfigNetwork("regtest");
    // As the node makes a new data directory: with its wallet directory.
    if (!fs::exists(args.GetDataDirNet(), ec)) fs::create_directories(args.GetDataDirNet() / "wallets");
    const std::string name{argv[2]};
    const fs::path path{AbsPathJoin(wallet::ResolveWalletDir(args), fs::PathFromUtf8(name))};

    wallet::DatabaseOptions options;
    options.must_exist = open;
    options.must_create = !open;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto database{wallet::MakeDatabase(path, options, status, error)};
    if (!database) {
        std::fprintf(stderr, "%s\n", error.original.c_str());
        return 1;
    }
    if (open) return 0;
    wallet::WalletContext context;
    context.args = &args;
    std::vector<bilingual_str> warnings;
    auto created{wallet::CWallet::CreateNewWallet(context, name, std::move(database), flags, error, warnings)};
    if (!created) {
        std::fprintf(stderr, "%s\n", error.original.c_str());
        return 1;
    }
    // One-input, two-output transactions, for load timings.
    wallet::WalletBatch batch{created->GetDatabase()};
    batch.TxnBegin();
    for (long i{0}; i < txs; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)});
        mtx.vout.emplace_back(1000, CScript{} << OP_1);
        mtx.vout.emplace_back(2000, CScript{} << OP_1);
        wallet::CWalletTx wtx{std::make_shared<const CTransaction>(std::move(mtx)), wallet::TxStateInactive{}};
        wtx.nTimeReceived = 1;
        if (!batch.WriteTx(wtx)) {
            std::fputs("could not write a transaction\n", stderr);
            return 1;
        }
    }
    batch.TxnCommit();
    return 0;
}
