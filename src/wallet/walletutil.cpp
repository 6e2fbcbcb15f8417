/*
 * Builds wallet descriptors, either around a parsed descriptor, from stored text or from an
 * extended key and an output type, and chooses the wallet directory. The first two routes compute
 * the id from the descriptor object itself, and MakeDefaultDescriptor ends in the first.
 */
#include <wallet/walletutil.h>


#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/time.h>

#include <ios>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

// The descriptor must not be null. The id is taken from this->descriptor because the parameter of
// the same name is empty after the move, which also requires the member to be declared before id.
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

// Throws std::ios_base::failure on bad text. Both checks come before the first assignment, so a
// failure leaves the object's descriptor and id unchanged.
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

WalletDescriptor MakeDefaultDescriptor(const CExtPubKey& master_key, OutputType type, bool internal)
{
    const int64_t creation_time{GetTime()};
    const std::string xpub{EncodeExtPubKey(master_key)};

    std::string desc_prefix;
    std::string desc_suffix{"/*)"};
    switch (type) {
    case OutputType::LEGACY:
        desc_prefix = "pkh(" + xpub + "/44h";
        break;
    case OutputType::P2SH_SEGWIT:
        desc_prefix = "sh(wpkh(" + xpub + "/49h";
        // Closes the second parenthesis that the nested prefix opens.
        desc_suffix += ")";
        break;
    case OutputType::BECH32:
        desc_prefix = "wpkh(" + xpub + "/84h";
        break;
    case OutputType::BECH32M:
        desc_prefix = "tr(" + xpub + "/86h";
        break;
    case OutputType::UNKNOWN:
        Assert(false);
    }
    Assert(!desc_prefix.empty());

    std::string desc_str{desc_prefix};
    desc_str += Params().GetNetworkType() == ChainType::MAIN ? "/0h" : "/1h";
    desc_str += "/0h";
    desc_str += internal ? "/1" : "/0";
    desc_str += desc_suffix;

    FlatSigningProvider keys;
    std::string error;
    // The text was assembled just above and carries no checksum, unlike the stored text that
    // DeserializeDescriptor reads.
    std::vector<std::unique_ptr<Descriptor>> desc{ParseDescriptor(desc_str, keys, error, /*require_checksum=*/false)};
    return WalletDescriptor{std::move(desc.at(0)), creation_time, 0, 0, 0};
}

fs::path ResolveWalletDir(const ArgsManager& args)
{
    std::error_code error;
    if (args.IsArgSet("-walletdir")) {
        // The overload taking an error code does not throw, so a failed lookup also ends in the
        // empty path.
        const fs::path path{args.GetPathArg("-walletdir")};
        // Follows symbolic links; a missing path or a file is no directory.
        if (!fs::is_directory(path, error)) return {};
        return path;
    }
    const fs::path datadir{args.GetDataDirNet()};
    if (fs::is_directory(datadir / "wallets", error)) return datadir / "wallets";
    return datadir;
}

} // namespace wallet
