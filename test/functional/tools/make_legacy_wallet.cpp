// Test-only: writes a legacy Berkeley DB wallet file for the migration tests,
// with the records packed by db_load. Never installed.
//
//   make_legacy_wallet FILE KIND LOCATOR_HASHES [PASSPHRASE | TXFILE]
//
// KIND: "keys" (two plain keys and an HD seed with two receive keys and one
// change key), "watch" (keys and a watched foreign P2PKH script), "solvable"
// (keys and the redeem script of a 1-of-2 with a foreign key, not watched),
// "encrypted" (one key encrypted under PASSPHRASE), "watchonly" (only the
// watched script), "nokeys" (the same with private keys disabled), "full" (the keys, the
// watched script and the redeem script together, address-book entries: a
// receive "plain" for the first key, a send "payee" for a foreign address and
// a receive "watched" for the watched script; and the confirmed transactions
// of TXFILE, one "HEX BLOCK_HASH HEIGHT INDEX" a line). Prints the hex secret
// of every key the file holds, one a line.
#include <chainparams.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <script/script.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include "../../wallet/bdb_fixture.h"
#include "../../wallet/legacy_wallet_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

CKey MakeKey(unsigned char fill)
{
    const std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

void Print(const CKey& key) { std::printf("%s\n", HexStr(std::span{key.begin(), key.size()}).c_str()); }

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_legacy_wallet FILE KIND LOCATOR_HASHES [PASSPHRASE | TXFILE]\n");
        return 2;
    }
    const SigningContextHolder signing;
    SelectParams(ChainType::REGTEST);
    const fs::path file{fs::PathFromUtf8(argv[1])};
    const std::string kind{argv[2]};
    wallettest::LegacyRecords r;
    // The locator's hashes, comma-separated, tip first.
    std::vector<uint256> locator;
    const std::string hashes{argv[3]};
    for (size_t start{0}; start <= hashes.size();) {
        const size_t end{std::min(hashes.find(',', start), hashes.size())};
        const auto block{uint256::FromHex(hashes.substr(start, end - start))};
        if (!block) return 2;
        locator.push_back(*block);
        start = end + 1;
    }
    r.BestBlock(CBlockLocator{std::move(locator)});
    const CKey plain{MakeKey(1)};
    if (kind == "encrypted") {
        if (argc < 5) return 2;
        const std::string pass{argv[4]};
        wallet::CKeyingMaterial material(32, 0x5a);
        wallet::CMasterKey mkey;
        mkey.vchKeySalt.assign(8, 0x11);
        if (!wallet::EncryptMasterKey(SecureString{pass.begin(), pass.end()}, material, mkey)) return 1;
        r.MasterKey(mkey);
        r.CryptedKey(material, plain);
        Print(plain);
    } else if (kind == "watchonly" || kind == "nokeys") {
        r.Watch(GetScriptForDestination(PKHash{MakeKey(4).GetPubKey()}));
        if (kind == "nokeys") r.Flags(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    } else {
        const CKey second{MakeKey(2)};
        r.Key(plain);
        r.Key(second);
        const CExtKey master{r.Seed(MakeKey(20), 2, 1)};
        Print(plain);
        Print(second);
        for (const auto& [branch, i] : {std::pair{0U, 0U}, {0U, 1U}, {1U, 0U}}) {
            using wallettest::HARDENED;
            Print(wallettest::DeriveHardened(master, {HARDENED | 0, HARDENED | branch, HARDENED | i}).key);
        }
        const bool full{kind == "full"};
        const CTxDestination watched{PKHash{MakeKey(4).GetPubKey()}};
        if (kind == "watch" || full) r.Watch(GetScriptForDestination(watched));
        if (kind == "solvable" || full) {
            r.RedeemScript(GetScriptForMultisig(1, {plain.GetPubKey(), MakeKey(5).GetPubKey()}));
        }
        if (full) {
            if (argc < 5) return 2;
            r.Entry(PKHash{plain.GetPubKey()}, "plain", "receive");
            r.Entry(PKHash{MakeKey(7).GetPubKey()}, "payee", "send");
            r.Entry(watched, "watched", "receive");
            std::ifstream txs{argv[4]};
            std::string hex, block;
            int height, index;
            while (txs >> hex >> block >> height >> index) {
                CMutableTransaction tx;
                const auto block_hash{uint256::FromHex(block)};
                if (!DecodeHexTx(tx, hex) || !block_hash) return 2;
                r.Tx(std::make_shared<const CTransaction>(std::move(tx)), wallet::TxStateConfirmed{*block_hash, height, index});
            }
        }
    }
    fs::create_directories(file.parent_path());
    const fs::path made{wallettest::DbLoad(file.parent_path(), "packed.dat", r.Take(), 4096, false)};
    fs::rename(made, file);
    return 0;
}
