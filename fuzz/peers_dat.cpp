// peers.dat behind its envelope: magic, the address book body and the
// checksum (the target fills in magic and checksum so the fuzzer reaches the
// body). A body that loads is consistent and survives a write and a read.
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <hash.h>
#include <netgroup.h>
#include <streams.h>
#include <util/check.h>

#include <cstring>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool init = (LLVMFuzzerInitialize(nullptr, nullptr), true);
    (void)init;
    static const NetGroupManager netgroup{NetGroupManager::NoAsmap()};

    DataStream file;
    file << Params().GetMessageStart();
    file.write(std::as_bytes(std::span{data, size}));
    HashWriter h;
    h.write(std::span{file.data(), file.size()});
    file << h.GetHash();

    AddrMan am{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    try {
        HashVerifier<DataStream> verifier{file};
        MessageStartChars magic;
        verifier >> magic;
        verifier >> am;
        // Bytes after the body stand where the checksum goes: a mismatch is a refusal.
        uint256 sum;
        file >> sum;
        if (sum != verifier.GetHash()) return 0;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    // Loading ran the full consistency check; the book writes and reads back whole.
    DataStream again;
    again << am;
    AddrMan back{netgroup, true, 0};
    again >> back;
    Assert(back.Size() == am.Size());
    Assert(back.GetEntries(false).size() == am.GetEntries(false).size());
    Assert(back.GetEntries(true).size() == am.GetEntries(true).size());
    return 0;
}
