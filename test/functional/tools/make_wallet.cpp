// Test-only: makes, opens or reads a regtest wallet before a node starts, for
// the functional tests while no wallet command exists. Built with the tests
// and never installed.
//
//   make_wallet DATADIR NAME [--blank] [--txs N] [--history] [--import DESC]
//               [--descriptors] [--encrypt PASS]     create the wallet
//   make_wallet DATADIR NAME --open                  open it (fails while a node holds it)
//   make_wallet DATADIR NAME --load [--descriptors] [--newaddress] [--unlock PASS]
//                                                    load it and report
//
// --history adds two labelled receive addresses and a persistently locked
// output; --descriptors prints each descriptor with its private keys (before
// --encrypt); --newaddress prints the next bech32 address; --unlock fails
// unless the passphrase opens the wallet. Prints the error and exits 1 on
// failure.
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <sync.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

void PrintDescriptors(const wallet::CWallet& wallet)
{
    LOCK(wallet.m_wallet_mutex);
    for (const auto& [id, spkm] : wallet.m_spk_managers) {
        const auto* desc{dynamic_cast<const wallet::DescriptorScriptPubKeyMan*>(spkm.get())};
        std::string text;
        if (desc && desc->GetDescriptorString(text, /*priv=*/true)) std::printf("%s\n", text.c_str());
    }
}

} // namespace

int main(int argc, char* argv[])
{
    umask(077);
    if (argc < 3) {
        std::fputs("usage: make_wallet DATADIR NAME [--blank] [--txs N] [--open] [--load] ...\n", stderr);
        return 2;
    }
    bool open{false}, load{false}, history{false}, descriptors{false}, new_address{false};
    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
    long txs{0};
    std::string import, encrypt, unlock;
    for (int i{3}; i < argc; ++i) {
        const std::string arg{argv[i]};
        const bool more{i + 1 < argc};
        if (arg == "--open") open = true;
        if (arg == "--load") load = true;
        if (arg == "--blank") flags |= wallet::WALLET_FLAG_BLANK;
        if (arg == "--history") history = true;
        if (arg == "--descriptors") descriptors = true;
        if (arg == "--newaddress") new_address = true;
        if (arg == "--txs" && more) txs = std::strtol(argv[++i], nullptr, 10);
        if (arg == "--import" && more) import = argv[++i];
        if (arg == "--encrypt" && more) encrypt = argv[++i];
        if (arg == "--unlock" && more) unlock = argv[++i];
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
    options.must_exist = open || load;
    options.must_create = !options.must_exist;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto database{wallet::MakeDatabase(path, options, status, error)};
    if (!database) return Fail(error.original);
    if (open) return 0;
    wallet::WalletContext context;
    context.args = &args;
    std::vector<bilingual_str> warnings;

    if (load) {
        auto loaded{wallet::CWallet::LoadExistingWallet(context, name, std::move(database), error, warnings)};
        if (!loaded) return Fail(error.original);
        if (!unlock.empty() && !loaded->Unlock(SecureString{unlock})) return Fail("the passphrase does not unlock the wallet");
        if (descriptors) PrintDescriptors(*loaded);
        if (new_address) {
            const auto dest{loaded->GetNewDestination(OutputType::BECH32, "")};
            if (!dest) return Fail(util::ErrorString(dest).original);
            std::printf("%s\n", EncodeDestination(*dest).c_str());
        }
        return 0;
    }

    auto created{wallet::CWallet::CreateNewWallet(context, name, std::move(database), flags, error, warnings)};
    if (!created) return Fail(error.original);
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
        // Stored with their order positions, as the wallet writes them, so a
        // later load has nothing to renumber.
        wtx.nOrderPos = i;
        if (!batch.WriteTx(wtx)) return Fail("could not write a transaction");
    }
    if (txs > 0 && !batch.WriteOrderPosNext(txs)) return Fail("could not write the next order position");
    if (history) {
        const COutPoint locked{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")), 3};
        if (!batch.WriteLockedUTXO(locked)) return Fail("could not lock an output");
    }
    batch.TxnCommit();
    if (history) {
        for (const char* label : {"savings", "rent"}) {
            const auto dest{created->GetNewDestination(OutputType::BECH32, label)};
            if (!dest) return Fail(util::ErrorString(dest).original);
        }
    }
    if (!import.empty()) {
        LOCK(created->m_wallet_mutex);
        FlatSigningProvider keys;
        std::string parse_error;
        auto parsed{ParseDescriptor(import, keys, parse_error, /*require_checksum=*/false)};
        if (parsed.size() != 1) return Fail(parse_error);
        wallet::WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 0, 0};
        const auto added{created->AddWalletDescriptor(desc, keys, "imported", false)};
        if (!added) return Fail(util::ErrorString(added).original);
    }
    if (descriptors) PrintDescriptors(*created);
    if (!encrypt.empty() && !created->EncryptWallet(SecureString{encrypt})) return Fail("could not encrypt the wallet");
    return 0;
}
