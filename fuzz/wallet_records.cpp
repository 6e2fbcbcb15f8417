// The value of every wallet record type, read as the wallet reads it from
// arbitrary bytes. No reader reaches an assertion or another exception than
// a stream failure, and a value that reads re-serializes to bytes that read
// back to the same value.
#include <chainparams.h>
#include <key.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstring>
#include <functional>
#include <ios>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz.h"

using namespace wallet;

namespace {

// Reads a T from the bytes; when that works, writes it, reads the written
// bytes into a fresh T and demands the same bytes again.
template <typename T>
void CheckRoundTrip(std::span<const uint8_t> bytes, const std::function<T()>& make)
{
    T first{make()};
    try {
        DataStream in{bytes};
        in >> first;
    } catch (const std::ios_base::failure&) {
        return;
    } catch (const std::bad_alloc&) {
        // Private keys are read into locked memory, whose pool refuses one
        // allocation beyond its arena size: a stored length above that is
        // refused this way, before its bytes are read.
        if constexpr (std::is_same_v<T, std::pair<CPrivKey, uint256>>) return;
        throw;
    }
    DataStream written;
    written << first;
    T second{make()};
    DataStream again{written};
    again >> second;
    DataStream rewritten;
    rewritten << second;
    Assert(written.size() == rewritten.size() && std::memcmp(written.data(), rewritten.data(), written.size()) == 0);
}

template <typename T>
void CheckRoundTrip(std::span<const uint8_t> bytes)
{
    CheckRoundTrip<T>(bytes, [] { return T{}; });
}

// A descriptor cache value: a byte string that holds an encoded extended
// public key when it is 74 bytes long.
void CheckCacheValue(std::span<const uint8_t> bytes)
{
    std::vector<unsigned char> code;
    try {
        DataStream in{bytes};
        in >> code;
    } catch (const std::ios_base::failure&) {
        return;
    }
    if (code.size() != BIP32_EXTKEY_SIZE) return;
    CExtPubKey xpub;
    xpub.Decode(code.data());
    if (!xpub.pubkey.IsCompressed()) return;
    std::vector<unsigned char> out(BIP32_EXTKEY_SIZE);
    xpub.Encode(out.data());
    Assert(out == code);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t type{in.Integral<uint8_t>()};
    const std::vector<uint8_t> value{in.RemainingBytes()};
    const std::span<const uint8_t> bytes{value};

    switch (type % 16) {
    case 0: // "tx"
        CheckRoundTrip<CWalletTx>(bytes, [] { return CWalletTx{nullptr, TxStateInactive{}}; });
        break;
    case 1: // "walletdescriptor"
        CheckRoundTrip<WalletDescriptor>(bytes);
        break;
    case 2: // "walletdescriptorcache", "walletdescriptorlhcache"
        CheckCacheValue(bytes);
        break;
    case 3: // "mkey"
        CheckRoundTrip<CMasterKey>(bytes);
        break;
    case 4: // "keymeta", "watchmeta"
        CheckRoundTrip<CKeyMetadata>(bytes);
        break;
    case 5: // "hdchain"
        CheckRoundTrip<LegacyHdChain>(bytes);
        break;
    case 6: // "bestblock", "bestblock_nomerkle"
        CheckRoundTrip<CBlockLocator>(bytes);
        break;
    case 7: // "walletdescriptorkey", "key" with a checksum
        CheckRoundTrip<std::pair<CPrivKey, uint256>>(bytes);
        break;
    case 8: // "walletdescriptorckey", "ckey" and "key" without a checksum
        CheckRoundTrip<std::vector<unsigned char>>(bytes);
        break;
    case 9: // "ckey" with a checksum
        CheckRoundTrip<std::pair<std::vector<unsigned char>, uint256>>(bytes);
        break;
    case 10: // "name", "purpose", "destdata"
        CheckRoundTrip<std::string>(bytes);
        break;
    case 11: // "flags"
        CheckRoundTrip<uint64_t>(bytes);
        break;
    case 12: // "orderposnext"
        CheckRoundTrip<int64_t>(bytes);
        break;
    case 13: // "version"
        CheckRoundTrip<int32_t>(bytes);
        break;
    case 14: // "activeexternalspk", "activeinternalspk", "lockedutxo", "watchs"
        CheckRoundTrip<uint256>(bytes);
        CheckRoundTrip<uint8_t>(bytes);
        break;
    case 15: // "defaultkey", "cscript"
        CheckRoundTrip<CPubKey>(bytes);
        CheckRoundTrip<CScript>(bytes);
        break;
    }
    return 0;
}
