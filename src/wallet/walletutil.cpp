#include <wallet/walletutil.h>

#include <script/signingprovider.h>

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
