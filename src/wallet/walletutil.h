// WalletDescriptor: the descriptor a descriptor key manager answers for,
// with its range, its next index and its cache of derived keys. Its stored
// form is the value of a "walletdescriptor" record (the cache lives in
// records of its own); reading it parses the text, checksum required.
//
// Copies share the parsed descriptor, which is immutable, and own their
// cache and range. A plain value: its owner serializes access to it.
//
// MakeDefaultDescriptor gives the wallet's default descriptor for an output
// type and side: the type's purpose path, the network's coin type, account
// 0, the external or internal chain. Reads the selected chain parameters.
#ifndef VELTRIX_WALLET_WALLETUTIL_H
#define VELTRIX_WALLET_WALLETUTIL_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

namespace wallet {

// The bits of a wallet's flag word (the wallet owns the word; its key
// managers test some of them).
enum WalletFlags : uint64_t {
    WALLET_FLAG_AVOID_REUSE = 1ULL << 0,
    WALLET_FLAG_KEY_ORIGIN_METADATA = 1ULL << 1,
    WALLET_FLAG_LAST_HARDENED_XPUB_CACHED = 1ULL << 2,
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = 1ULL << 32,
    WALLET_FLAG_BLANK = 1ULL << 33,
    WALLET_FLAG_DESCRIPTORS = 1ULL << 34,
    WALLET_FLAG_EXTERNAL_SIGNER = 1ULL << 35,
};

class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor;
    uint256 id;
    int64_t creation_time{0};
    int32_t range_start{0};
    // One past the last index covered.
    int32_t range_end{0};
    int32_t next_index{0};
    DescriptorCache cache;

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> descriptor, int64_t creation_time, int32_t range_start,
                     int32_t range_end, int32_t next_index);

    // Parses the stored text (checksum required) into descriptor and id;
    // throws std::ios_base::failure when it does not parse into exactly one
    // descriptor.
    void DeserializeDescriptor(const std::string& str);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << descriptor->ToString() << creation_time << next_index << range_start << range_end;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string descriptor_str;
        s >> descriptor_str >> creation_time >> next_index >> range_start >> range_end;
        DeserializeDescriptor(descriptor_str);
    }
};

// Range 0 to 0, next index 0, created now. type must be one of the four
// address types (fatal assertion).
WalletDescriptor MakeDefaultDescriptor(const CExtPubKey& master_key, OutputType type, bool internal);

// The directory of wallet files: -walletdir when it names an existing
// directory (else the empty path, which start-up refuses), without it the
// network's data directory, or its "wallets" subdirectory once that exists.
// Creates nothing.
fs::path ResolveWalletDir(const ArgsManager& args);

} // namespace wallet

#endif // VELTRIX_WALLET_WALLETUTIL_H
