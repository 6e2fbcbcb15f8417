#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/signingprovider.h>
#include <util/time.h>

#include <cassert>
#include <system_error>

#include <ios>
#include <utility>
#include <vector>

namespace wallet {

WalletDescriptor::WalletDescriptor(std::shared_ptr<Descriptor> descriptor, int64_t creation_time,
                                   int32_t range_start, int32_t range_end, int32_t next_index)
    : descriptor{std::move(descriptor)},
      id{DescriptorID(*this->descriptor)},
      creation_time{creation_time},
      range_start{range_start},
      range_end{range_end},
      next_index{next_index}
{
}

void WalletDescriptor::DeserializeDescriptor(const std::string& str)
{
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(str, keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw std::ios_base::failure("Invalid descriptor: " + error);
    if (parsed.size() > 1) throw std::ios_base::failure("Can't load a multipath descriptor from databases");
    descriptor = std::move(parsed.front());
    id = DescriptorID(*descriptor);
}

} // namespace wallet

namespace wallet {

fs::path ResolveWalletDir(const ArgsManager& args)
{
    if (args.IsArgSet("-walletdir")) {
        const fs::path path{args.GetPathArg("-walletdir")};
        std::error_code error;
        // Follows symbolic links; a missing path or a file is no directory.
        if (!fs::is_directory(path, error)) return {};
        return path;
    }
    const fs::path datadir{args.GetDataDirNet()};
    std::error_code error;
    if (fs::is_directory(datadir / "wallets", error)) return datadir / "wallets";
    return datadir;
}

WalletDescriptor MakeDefaultDescriptor(const CExtPubKey& master_key, OutputType type, bool internal)
{
    const int64_t creation_time{GetTime()};
    const std::string xpub{EncodeExtPubKey(master_key)};
    std::string prefix;
    std::string purpose;
    std::string closing{"/*)"};
    switch (type) {
    case OutputType::LEGACY:
        prefix = "pkh(";
        purpose = "/44h";
        break;
    case OutputType::P2SH_SEGWIT:
        prefix = "sh(wpkh(";
        purpose = "/49h";
        closing += ")";
        break;
    case OutputType::BECH32:
        prefix = "wpkh(";
        purpose = "/84h";
        break;
    case OutputType::BECH32M:
        prefix = "tr(";
        purpose = "/86h";
        break;
    case OutputType::UNKNOWN:
        assert(false);
    }
    assert(!prefix.empty());
    const std::string coin_type{Params().IsTestChain() ? "/1h" : "/0h"};
    const std::string text{prefix + xpub + purpose + coin_type + "/0h" + (internal ? "/1" : "/0") + closing};

    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.at(0))}, creation_time, 0, 0, 0};
}

} // namespace wallet
